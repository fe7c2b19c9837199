// Text work on paths for the backends, with no system call, kept here so
// that both builds can test it.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace plk::platform {

// The command line's first character is skipped unlooked-at (it is taken to
// be the opening quote of the program's path). In the rest, the search goes
// from the character before the first blank (or before the end) back to the
// nearest backslash; the text before that backslash is the directory. So
// "\"C:\\host\\app.exe\" -x" gives "C:\\host", and a blank inside the quoted
// path cuts the path at that blank.
//
// Writes the directory into dir and returns true. Returns false, with dir
// empty, when the command line is null or empty, when no backslash comes
// before the first blank, or when the directory does not fit dir with its
// terminator. Only the directory has to fit: arguments after the program's
// path may be of any length.
inline bool CutProgramDirectory(const char* command_line, std::span<char> dir) {
  if (dir.empty()) return false;
  dir[0] = '\0';
  if (command_line == nullptr || command_line[0] == '\0') return false;
  const char* rest = command_line + 1;
  std::size_t end = 0;
  while (rest[end] != '\0' && rest[end] != ' ') ++end;
  // Step back one character from the blank (or the end), then to the
  // nearest backslash.
  std::size_t cut = end;
  while (cut > 0 && rest[cut - 1] != '\\') --cut;
  if (cut == 0) return false;
  const std::size_t length = cut - 1;  // the backslash itself goes
  if (length >= dir.size()) return false;
  std::memcpy(dir.data(), rest, length);
  dir[length] = '\0';
  return true;
}

// The program that the host's command line names, with its file name
// replaced: a leading double quote is skipped, the first word (up to the
// first blank or the end) is taken, and everything after its last backslash
// becomes file_name; a word without a backslash gives file_name alone (left
// to the system's program search). So "\"C:\\App\\host.exe\" -x" gives
// "C:\\App\\gzip.exe", a closing quote going with the name, and a blank inside
// a quoted path cuts the path there.
//
// Writes the path into path and returns true (an empty or null command line
// gives file_name). False, with path empty, when the first word is longer
// than kCommandWordMax characters or the result does not fit path.
inline constexpr std::size_t kCommandWordMax = 127;
inline bool PathBesideCommandWord(const char* command_line, const char* file_name,
                                  std::span<char> path) {
  if (path.empty()) return false;
  path[0] = '\0';
  if (command_line == nullptr) command_line = "";
  const char* word = command_line[0] == '"' ? command_line + 1 : command_line;
  std::size_t end = 0;
  while (word[end] != '\0' && word[end] != ' ') {
    if (++end > kCommandWordMax) return false;
  }
  std::size_t keep = end;  // the directory with its final backslash
  while (keep > 0 && word[keep - 1] != '\\') --keep;
  const std::size_t name_len = std::strlen(file_name);
  if (keep + name_len + 1 > path.size()) return false;
  std::memcpy(path.data(), word, keep);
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
