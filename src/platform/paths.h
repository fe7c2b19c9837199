// Paths the library composes from the current directory and from the host
// program's place (the ini file and the gzip program are looked for there),
// and whether a file found under such a path can be read. A false here
// carries no error number to format: the caller goes on to the next place
// or reports a text of its own.
#pragma once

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
// (GetCommandLineA) as CutProgramDirectory (platform/path_text.h) says;
// POSIX from the running executable (/proc/self/exe). False, with path empty, when the command line
// is empty, does not fit the rules, or the whole name does not fit.
bool PathBesideHostProgram(std::span<char> path, const char* file_name);

}  // namespace plk::platform
