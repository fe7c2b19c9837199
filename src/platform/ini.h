// How a key of the ini file is read. Where the file is looked for is in
// platform/paths.h.
#pragma once

#include <cstddef>
#include <span>

namespace plk::platform {

// Reads key of section from the ini file at path into value, with an empty
// default, cut to value.size() - 1 characters and always terminated; returns
// the count of characters stored. Windows: GetPrivateProfileStringA. POSIX:
// a reader of the same behaviour: section and key names compared without
// regard to case, blanks around names and values dropped, lines starting
// with ';' are comments, CR LF or LF line ends, the first matching key of
// the first matching section wins. A file that cannot be read, a missing
// section and a missing key all give 0; no error number tells them apart.
std::size_t ReadIniString(const char* path, const char* section, const char* key,
                          std::span<char> value);

// While one lives, ReadIniString answers every key of the file at path from
// the text read when it was made: several keys cost one read of the file,
// and all of them come from the same version of it. One at a time (one made
// while another lives holds nothing); a file that cannot be read, or is
// larger than kIniSnapshotMax, is not held and is read for each key as
// without one. On Windows, where the system's profile reader answers, it
// holds nothing.
inline constexpr std::size_t kIniSnapshotMax = 256 * 1024;
class IniSnapshot {
 public:
  explicit IniSnapshot(const char* path);
  ~IniSnapshot();
  IniSnapshot(const IniSnapshot&) = delete;
  IniSnapshot& operator=(const IniSnapshot&) = delete;

 private:
  bool held_ = false;
};

}  // namespace plk::platform
