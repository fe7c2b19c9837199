// Descriptors on POSIX. There is no text mode in the kernel: WriteText does
// the LF to CR LF translation that the Windows CRT does for _O_TEXT.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace plk::platform {

int OpenFile(const char* path, unsigned flags, int permission) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int oflags = O_CLOEXEC;
  if ((flags & kOpenRead) && (flags & kOpenWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kOpenWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenNoFollow) oflags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path, oflags, static_cast<mode_t>(permission));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t WriteFile(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t WriteText(int fd, const char* text, std::size_t size) {
  // Short texts (log entries, flags) go out in one write, as in the CRT.
  char out[2048];
  std::size_t taken = 0;
  while (taken < size) {
    std::size_t used = 0;
    while (taken < size && used + 2 <= sizeof out) {
      char c = text[taken++];
      if (c == '\n') out[used++] = '\r';
      out[used++] = c;
    }
    if (WriteFile(fd, out, used) != static_cast<std::int64_t>(used)) return -1;
  }
  return static_cast<std::int64_t>(taken);
}

std::int64_t ReadFile(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::int64_t SeekFile(int fd, std::int64_t offset) {
  return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(offset), SEEK_SET));
}

int RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(path) == 0 ? 0 : -1;
}

int CloseFile(int fd) { return ::close(fd) == 0 ? 0 : -1; }

}  // namespace plk::platform
