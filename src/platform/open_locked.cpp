// Opening a file under a lock of its own, the same on both systems: built
// on the backends' open, lock and identity calls alone.
#include <cerrno>

#include "platform/files.h"

namespace plk::platform {

int OpenLocked(const char* path, unsigned flags) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    const int fd = OpenFile(path, flags | kOpenLockable);
    if (fd < 0) return -1;
    if (TryLockFile(fd) != 0) {
      const int e = errno;
      CloseFile(fd);
      errno = e;
      return -1;
    }
    FileIdentity held;
    FileIdentity there;
    if (DescriptorIdentity(fd, &held) == 0 && PathIdentity(path, &there) == 0 && held == there) {
      return fd;
    }
    UnlockFile(fd);
    CloseFile(fd);
    // What an exclusive create made is no longer there: another took it.
    if (flags & kOpenExclusive) break;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace plk::platform
