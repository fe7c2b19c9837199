// Text work on paths for the backends, with no system call, kept here so
// that both builds can test it.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace plk::platform {

// The program's path at the start of a host's command line: inside the
// quotes when the line starts with one, blanks included, as the system itself
// reads it; otherwise up to the first blank. (Taking the first blank inside a
// quoted path as its end would send a host under "C:\Program Files\..." to
// C:\ for its files and its gzip program, where anyone may put one.)
inline std::string_view ProgramWord(const char* command_line) {
  if (command_line == nullptr) return {};
  if (command_line[0] == '"') {
    const char* start = command_line + 1;
    const char* close = std::strchr(start, '"');
    return close != nullptr ? std::string_view(start, static_cast<std::size_t>(close - start))
                            : std::string_view(start);
  }
  std::size_t end = 0;
  while (command_line[end] != '\0' && command_line[end] != ' ') ++end;
  return std::string_view(command_line, end);
}

// The directory of the host's program: the program's path (ProgramWord) up
// to its last backslash, which goes. So "\"C:\\host\\app.exe\" -x" gives
// "C:\\host".
//
// Writes the directory into dir and returns true. Returns false, with dir
// empty, when the command line is null or empty, when the program's path
// holds no backslash, or when the directory does not fit dir with its
// terminator. Only the directory has to fit: arguments after the program's
// path may be of any length.
inline bool CutProgramDirectory(const char* command_line, std::span<char> dir) {
  if (dir.empty()) return false;
  dir[0] = '\0';
  const std::string_view word = ProgramWord(command_line);
  const std::size_t slash = word.rfind('\\');
  if (slash == std::string_view::npos) return false;
  if (slash >= dir.size()) return false;
  std::memcpy(dir.data(), word.data(), slash);
  dir[slash] = '\0';
  return true;
}

// The program that the host's command line names (ProgramWord), with its
// file name replaced: everything after the last backslash becomes file_name;
// a path without a backslash gives file_name alone (left to the system's
// program search). So "\"C:\\App\\host.exe\" -x" gives "C:\\App\\gzip.exe".
//
// Writes the path into path and returns true (an empty or null command line
// gives file_name). False, with path empty, when the program's path is longer
// than kCommandWordMax characters or the result does not fit path.
inline constexpr std::size_t kCommandWordMax = 127;
inline bool PathBesideCommandWord(const char* command_line, const char* file_name,
                                  std::span<char> path) {
  if (path.empty()) return false;
  path[0] = '\0';
  const std::string_view word = ProgramWord(command_line);
  if (word.size() > kCommandWordMax) return false;
  const std::size_t slash = word.rfind('\\');
  const std::size_t keep = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t name_len = std::strlen(file_name);
  if (keep + name_len + 1 > path.size()) return false;
  std::memcpy(path.data(), word.data(), keep);
  std::memcpy(path.data() + keep, file_name, name_len);
  path[keep + name_len] = '\0';
  return true;
}

// Composes "<dir><separator><name>" into path. False, with path empty, when
// it does not fit with its terminator.
inline bool JoinPath(std::span<char> path, const char* dir, char separator, const char* name) {
  if (path.empty()) return false;
  path[0] = '\0';
  std::size_t dir_len = std::strlen(dir);
  std::size_t name_len = std::strlen(name);
  if (dir_len + 1 + name_len + 1 > path.size()) return false;
  std::memcpy(path.data(), dir, dir_len);
  path[dir_len] = separator;
  std::memcpy(path.data() + dir_len + 1, name, name_len);
  path[dir_len + 1 + name_len] = '\0';
  return true;
}

}  // namespace plk::platform
