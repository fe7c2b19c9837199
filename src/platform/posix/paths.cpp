// Paths on POSIX: the current directory, and the running executable's
// directory as the host program's place.
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "platform/path_text.h"

namespace plk::platform {

bool IsReadableFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // O_NONBLOCK: a FIFO planted under the name must not stall the open.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

bool PathInCurrentDirectory(std::span<char> path, const char* file_name) {
  if (!path.empty()) path[0] = '\0';
  char dir[4096];
  if (::getcwd(dir, sizeof dir) == nullptr) return false;
  return JoinPath(path, dir, '/', file_name);
}

bool PathBesideHostProgram(std::span<char> path, const char* file_name) {
  if (!path.empty()) path[0] = '\0';
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return false;
  exe[n] = '\0';
  std::string_view whole(exe, static_cast<std::size_t>(n));
  std::size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) return false;
  exe[slash] = '\0';
  return JoinPath(path, exe, '/', file_name);
}

}  // namespace plk::platform
