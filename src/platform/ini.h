// The ini file: where it is looked for and how a key is read.
#pragma once

#include <cstddef>
#include <span>

namespace plk::platform {

// True when path names an existing file (not a directory) that this process
// can open for reading.
bool IsReadableFile(const char* path);

// Composes "<current directory><separator><file_name>" into path
// (GetCurrentDirectoryA on Windows, getcwd on POSIX). False, with path
// empty, when the directory is unknown or the whole name does not fit.
bool PathInCurrentDirectory(std::span<char> path, const char* file_name);

// Composes "<directory of the host's program file><separator><file_name>"
// into path. Windows takes the directory from the host's command line
// (GetCommandLineA) as CutProgramDirectory (platform/path_text.h) says; POSIX from the running
// executable (/proc/self/exe). False, with path empty, when the command line
// is empty, does not fit the rules, or the whole name does not fit.
bool PathBesideHostProgram(std::span<char> path, const char* file_name);

// Reads key of section from the ini file at path into value, with an empty
// default, cut to value.size() - 1 characters and always terminated; returns
// the count of characters stored. Windows: GetPrivateProfileStringA. POSIX:
// a reader of the same behaviour: section and key names compared without
// regard to case, blanks around names and values dropped, lines starting
// with ';' are comments, CR LF or LF line ends, the first matching key of
// the first matching section wins.
std::size_t ReadIniString(const char* path, const char* section, const char* key,
                          std::span<char> value);

}  // namespace plk::platform
