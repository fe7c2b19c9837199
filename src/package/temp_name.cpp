/*
 * Builds a name from the thread's id and a letter probed against the current directory, so threads
 * whose last five id digits differ cannot get the same name.
 */
#include "package/temp_name.h"

#include <cstring>

#include "platform/files.h"
#include "platform/thread.h"
#include "status/text.h"

namespace plk {

bool MakeTempName(std::span<char> name, const char* templ, const char* also_free) {
  // The length is checked first, so the suffix comparison starts inside the string.
  if (name.size() <= kTempNameLength || templ == nullptr || std::strlen(templ) != kTempNameLength ||
      std::strcmp(templ + kTempNameLength - 6, "XXXXXX") != 0) {
    if (!name.empty()) CopyText(name, templ != nullptr ? templ : "");
    return false;
  }
  char candidate[kTempNameLength + 1];
  std::memcpy(candidate, templ, kTempNameLength + 1);
  unsigned long id = platform::CurrentThreadId();
  // Fills indexes 7 down to 3, zero-padded: with "QJXXXXXX", id 1234567 gives "QJa34567" and id 42
  // "QJa00042".
  for (std::size_t i = kTempNameLength; i-- > kTempNameLength - 5;) {
    candidate[i] = static_cast<char>('0' + id % 10);
    id /= 10;
  }
  char* const letter = candidate + kTempNameLength - 6;
  for (char c = 'a'; c <= 'z'; ++c) {
    *letter = c;
    if (platform::NameTaken(candidate)) continue;
    if (also_free != nullptr) {
      char beside[64];
      FormatText(beside, "%s%s", candidate, also_free);
      // A taken companion name rules out this letter too.
      if (platform::NameTaken(beside)) continue;
    }
    CopyText(name, candidate);
    return true;
  }
  CopyText(name, templ);
  return false;
}

}  // namespace plk
