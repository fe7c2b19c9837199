// Names for unpacked files: plain names only, free in every directory given.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "package/format.h"
#include "package/package.h"
#include "platform/files.h"
#include "status/text.h"

namespace plk {
namespace {

using package::kUnpackPathMax;

// A directory in which 99999 files of one name are all taken (or cannot be
// checked at all) ends the search instead of trying names for ever.
constexpr int kLastSuffix = 99999;

// Composes directory, separator, name and suffix, cut to 125 characters.
// Whether it fitted.
bool ComposePath(std::span<char> out, const char* dir, const char* name, const char* suffix) {
  std::size_t wanted = std::strlen(dir) + 1 + std::strlen(name) + std::strlen(suffix);
  FormatText(out.first(std::min(out.size(), kUnpackPathMax + 1)), "%s%c%s%s", dir,
             platform::kPathSeparator, name, suffix);
  return wanted <= kUnpackPathMax;
}

}  // namespace

UnpackDirs GivenDirs(const char* target, const char* second, const char* third) {
  auto given = [](const char* dir) { return dir != nullptr && dir[0] != '\0' ? dir : nullptr; };
  return {given(target), given(second), given(third)};
}

const char* ResultDir(const UnpackDirs& dirs) {
  return dirs.target != nullptr ? dirs.target : dirs.third != nullptr ? dirs.third : dirs.second;
}

bool MakePlainEntryName(char* name) {
  if (name[0] == '\0') return true;
  // Refused everywhere, whatever the platform makes of them; "." and ".."
  // are among the names that no platform holds as a plain file.
  if (std::strpbrk(name, "\\/:") != nullptr) return false;
  // From here on the name is the one the file gets, so the names searched
  // for in the directories, their suffixes and the listing's path are those
  // of the file really created.
  return platform::MakeHoldableFileName(name);
}

int MakeUniqueName(std::span<char> path, const char* name, const UnpackDirs& dirs, int* attempt,
                   ResultDirCheck result_check) {
  const char* result_dir = ResultDir(dirs);
  if (result_dir == nullptr) {
    CopyText(path, name);
    return EINVAL;
  }
  if (name[0] == '\0') {
    // Nothing to search for: the bare directory path, which cannot be
    // created as a file.
    if (!ComposePath(path, result_dir, "", "")) {
      return ENAMETOOLONG;
    }
    return 0;
  }
  ComposePath(path, result_dir, name, "");  // what a failure's text names
  const char* const search_order[] = {dirs.second, dirs.third, dirs.target};
  // The place of result_dir in the search order.
  const std::size_t result_at = dirs.target != nullptr ? 2 : dirs.third != nullptr ? 1 : 0;
  for (int k = attempt != nullptr ? *attempt : 0; k <= kLastSuffix; ++k) {
    char suffix[16] = "";
    if (k > 0) FormatText(suffix, ".%03d", k);
    bool taken = false;
    for (std::size_t i = 0; i < std::size(search_order); ++i) {
      const char* const dir = search_order[i];
      if (dir == nullptr) continue;
      char candidate[kUnpackPathMax + 1];
      if (!ComposePath(candidate, dir, name, suffix)) {
        CopyText(path, candidate);
        return ENAMETOOLONG;
      }
      if (i == result_at && result_check == ResultDirCheck::kByCaller) continue;
      if (platform::NameTaken(candidate)) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      ComposePath(path, result_dir, name, suffix);
      if (attempt != nullptr) *attempt = k;
      return 0;
    }
  }
  return EEXIST;
}

int GetFileSize(const char* name, std::int64_t* size) {
  return platform::FileSize(name, size) == 0 ? 0 : -1;
}

}  // namespace plk
