// CRT low-level descriptors; _O_TEXT gives the CR LF translation.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>

namespace plk::platform {

int OpenFile(const char* path, unsigned flags, int permission) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int oflags = _O_NOINHERIT | ((flags & kOpenText) ? _O_TEXT : _O_BINARY);
  if ((flags & kOpenRead) && (flags & kOpenWrite)) {
    oflags |= _O_RDWR;
  } else if (flags & kOpenWrite) {
    oflags |= _O_WRONLY;
  } else {
    oflags |= _O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= _O_CREAT;
  if (flags & kOpenExclusive) oflags |= _O_EXCL;
  if (flags & kOpenTruncate) oflags |= _O_TRUNC;
  if (flags & kOpenAppend) oflags |= _O_APPEND;
  // Windows has no symbolic links that an unprivileged user plants under a
  // name; kOpenNoFollow needs nothing here.
  int pmode = 0;
  if (permission & 0400) pmode |= _S_IREAD;
  if (permission & 0200) pmode |= _S_IWRITE;
  return _open(path, oflags, pmode);
}

std::int64_t WriteFile(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = size - done;
    if (chunk > (1u << 30)) chunk = 1u << 30;
    int n = _write(fd, p + done, static_cast<unsigned>(chunk));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t WriteText(int fd, const char* text, std::size_t size) {
  // The descriptor is in _O_TEXT mode: the CRT stores each LF as CR LF and
  // reports the count of source bytes it took.
  return WriteFile(fd, text, size);
}

std::int64_t ReadFile(int fd, void* buf, std::size_t size) {
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return _read(fd, buf, chunk);
}

std::int64_t SeekFile(int fd, std::int64_t offset) { return _lseeki64(fd, offset, SEEK_SET); }

int RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _unlink(path) == 0 ? 0 : -1;
}

int CloseFile(int fd) { return _close(fd) == 0 ? 0 : -1; }

}  // namespace plk::platform
