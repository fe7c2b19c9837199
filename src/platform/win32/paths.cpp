// Paths on Windows: the current directory, and the host program's
// directory as the host's command line names it.
#include "platform/paths.h"

#include <windows.h>

#include "platform/path_text.h"

namespace plk::platform {

bool IsReadableFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool regular = GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  return regular;
}

bool PathInCurrentDirectory(std::span<char> path, const char* file_name) {
  if (!path.empty()) path[0] = '\0';
  char dir[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
  if (n == 0 || n >= sizeof dir) return false;
  return JoinPath(path, dir, '\\', file_name);
}

bool PathBesideHostProgram(std::span<char> path, const char* file_name) {
  if (!path.empty()) path[0] = '\0';
  char dir[MAX_PATH + 1];
  if (!CutProgramDirectory(GetCommandLineA(), dir)) return false;
  return JoinPath(path, dir, '\\', file_name);
}

}  // namespace plk::platform
