#include "package/temp_name.h"

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "status/text.h"

namespace plk {

bool MakeTempName(std::span<char> name, const char* templ, const char* suffix, TempFile made,
                  int* fd_out) {
  if (fd_out != nullptr) *fd_out = -1;
  if (name.size() <= kTempNameLength || templ == nullptr || std::strlen(templ) != kTempNameLength ||
      std::strcmp(templ + kTempNameLength - 6, "XXXXXX") != 0 ||
      (made == TempFile::kNameWithSuffix && suffix == nullptr)) {
    if (!name.empty()) CopyText(name, templ != nullptr ? templ : "");
    return false;
  }
  char candidate[kTempNameLength + 1];
  std::memcpy(candidate, templ, kTempNameLength + 1);
  unsigned long id = platform::CurrentThreadId();
  for (std::size_t i = kTempNameLength; i-- > kTempNameLength - 5;) {
    candidate[i] = static_cast<char>('0' + id % 10);
    id /= 10;
  }
  char* const letter = candidate + kTempNameLength - 6;
  for (char c = 'a'; c <= 'z'; ++c) {
    *letter = c;
    char beside[64] = "";
    if (suffix != nullptr) FormatText(beside, "%s%s", candidate, suffix);
    // The name that is only looked at first: the program that turns one
    // into the other writes its output before it removes its input, so
    // while either is someone's, one of them is there.
    const char* const checked = made == TempFile::kName ? beside : candidate;
    const char* const created = made == TempFile::kName ? candidate : beside;
    if (checked[0] != '\0' && platform::NameTaken(checked)) continue;
    // The exclusive create is the decision: another process (another host
    // on a shared folder, another container whose thread ids end alike)
    // that tries the same name at the same moment gets EEXIST and moves
    // on, where a look-up and then a create would let both take it.
    const int fd = platform::OpenFile(
        created, platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate |
                     platform::kOpenExclusive | platform::kOpenNoFollow);
    if (fd < 0) {
      // Only a name that is there moves on; a folder we may not create in
      // refuses every letter alike.
      if (platform::LastErrno() == EEXIST || platform::NameTaken(created)) continue;
      break;
    }
    if (fd_out != nullptr) {
      *fd_out = fd;
    } else {
      platform::CloseFile(fd);
    }
    CopyText(name, candidate);
    return true;
  }
  CopyText(name, templ);
  return false;
}

}  // namespace plk
