// Descriptors on POSIX. There is no text mode in the kernel: WriteText does
// the LF to CR LF translation that the Windows CRT does for _O_TEXT.
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/fault_points.h"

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
  if (flags & kOpenNoWait) oflags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path, oflags, static_cast<mode_t>(permission));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && (flags & kOpenNoWait)) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now == -1 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == -1) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

std::int64_t WritePipe(int fd, const void* data, std::size_t size) {
  // SIGPIPE is held back for this thread during the write; one that the
  // write raised is taken before the mask is put back, so it is never
  // delivered. One that was pending before belongs to someone else.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) != 0) return WriteFile(fd, data, size);
  const std::int64_t n = WriteFile(fd, data, size);
  const int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    const struct timespec none = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

std::int64_t WriteFile(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  const std::size_t allowed = seam::WriteBudget(size);
  std::size_t done = 0;
  while (done < allowed) {
    ssize_t n = ::write(fd, p + done, allowed - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  const std::int64_t r = allowed < size ? -1 : static_cast<std::int64_t>(done);
  const int e = allowed < size ? ENOSPC : errno;
  seam::Observe(ObservedCall::kWrite, nullptr, data, done, r);
  errno = e;
  return r;
}

std::int64_t WriteText(int fd, const char* text, std::size_t size) {
  // Short texts (log entries, flags) go out in one write, as in the CRT.
  char out[2048];
  std::size_t taken = 0;
  while (taken < size) {
    std::size_t used = 0;
    // Each turn may store two bytes, so it needs room for both; a CR LF pair is never split
    // between chunks. Up to 1024 source bytes fit one chunk even if all are LF.
    while (taken < size && used + 2 <= sizeof out) {
      char c = text[taken++];
      if (c == '\n') out[used++] = '\r';
      out[used++] = c;
    }
    // A short count is a failure too. The comparison uses the expanded length, while the result
    // counts source bytes: "a\nb" writes 4 bytes and returns 3.
    if (WriteFile(fd, out, used) != static_cast<std::int64_t>(used)) return -1;
  }
  return static_cast<std::int64_t>(taken);
}

std::int64_t ReadFile(int fd, void* buf, std::size_t size) {
  const std::size_t allowed = seam::ReadBudget(size);
  if (allowed == 0 && size > 0) {
    errno = EIO;
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(fd, buf, allowed);
    if (n < 0 && errno == EINTR) continue;
    seam::ReturnReadBudget(n > 0 ? allowed - static_cast<std::size_t>(n) : allowed);
    return n;
  }
}

namespace {

// Calls op (readv) until every slice is done, op reports the end
// (0), or it fails; slices are advanced past what went through.
template <typename Slice, typename Op>
std::int64_t VectorLoop(int fd, const Slice* slices, std::size_t count, Op op) {
  // readv refuses a longer vector with EINVAL, so more slices go out in several batches.
  constexpr std::size_t kMaxVectors = 1024;  // IOV_MAX on Linux
  iovec vec[kMaxVectors];
  std::size_t first = 0;   // first slice not yet done
  std::size_t offset = 0;  // bytes of it already done
  std::int64_t total = 0;
  while (first < count) {
    std::size_t n = 0;
    for (std::size_t i = first; i < count && n < kMaxVectors; ++i, ++n) {
      // Only the first slice of a batch can be partly filled; the others start at their beginning.
      const std::size_t skip = i == first ? offset : 0;
      vec[n].iov_base = static_cast<char*>(const_cast<void*>(slices[i].data)) + skip;
      vec[n].iov_len = slices[i].size - skip;
    }
    ssize_t r = op(fd, vec, static_cast<int>(n));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    total += r;
    std::size_t left = static_cast<std::size_t>(r);
    // Steps over each slice that the count completes, empty ones included. For slices of 4 and 6
    // bytes and r = 7, the first is done, left is 3, and the next batch starts 3 bytes into the
    // second.
    while (first < count && left >= slices[first].size - offset) {
      left -= slices[first].size - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return total;
}

}  // namespace

std::int64_t ReadScatter(int fd, const IoSlice* slices, std::size_t count) {
  return VectorLoop(fd, slices, count, ::readv);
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

int RenameReplacing(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int r = ::rename(from, to) == 0 ? 0 : -1;
  const int e = errno;
  seam::Observe(ObservedCall::kRename, to, nullptr, 0, r);
  errno = e;
  return r;
}

namespace {

// Whether a failed call says that the file system lacks that way of
// naming, not that something is wrong with these names.
bool WayUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
         error == EPERM;
}

// The last way: the name is held by an empty file of our own, created
// exclusively, that the rename then replaces.
int RenameOverReservation(const char* from, const char* to) {
  int fd;
  do {
    fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  ::close(fd);
  if (::rename(from, to) == 0) return 0;
  const int e = errno;
  ::unlink(to);
  errno = e;
  return -1;
}

int RenameWithoutReplacing(const char* from, const char* to) {
  const int skipped = seam::RenameWaysSkipped();
#if defined(__linux__)
  if (skipped < 1) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (!WayUnsupported(errno)) return -1;
  }
#endif
  if (skipped < 2) {
    if (::link(from, to) == 0) {
      // Under both names now; the new one is whole, so a failure to drop
      // the old one costs only that name.
      ::unlink(from);
      return 0;
    }
    if (!WayUnsupported(errno) && errno != EMLINK) return -1;
  }
  return RenameOverReservation(from, to);
}

}  // namespace

int RenameNoReplace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int r = RenameWithoutReplacing(from, to);
  const int e = errno;
  seam::Observe(ObservedCall::kRename, to, nullptr, 0, r);
  errno = e;
  return r;
}

int FlushFile(int fd) {
  int r;
  if (const int fault = seam::FlushFault(false)) {
    errno = fault;
    r = -1;
  } else {
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
  }
  // A pipe, a terminal or a device such as /dev/null (EINVAL) holds nothing
  // that a power cut could take.
  r = r == 0 || errno == EINVAL || errno == EROFS ? 0 : -1;
  const int e = errno;
  seam::Observe(ObservedCall::kFlushFile, nullptr, nullptr, 0, r);
  errno = e;
  return r;
}

int StartWriteback(int fd, std::int64_t offset, std::int64_t length) {
#if defined(__linux__)
  int r;
  do {
    r = ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
  } while (r != 0 && errno == EINTR);
  // A pipe or a device (ESPIPE, EINVAL) has nothing to write back.
  r = r == 0 || errno == ESPIPE || errno == EINVAL ? 0 : -1;
  const int e = errno;
  seam::Observe(ObservedCall::kStartWriteback, nullptr, nullptr, static_cast<std::size_t>(length),
                r);
  errno = e;
  return r;
#else
  (void)fd;
  (void)offset;
  (void)length;
  return 0;
#endif
}

int FlushFolderOf(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char folder[kMaxPathLength + 1];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    // "/name" lies in the root, "a//name" in "a".
    std::size_t length = static_cast<std::size_t>(slash - path);
    while (length > 1 && path[length - 1] == '/') --length;
    if (length == 0) length = 1;
    if (length > kMaxPathLength) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  int r = -1;
  int fd = -1;
  if (const int fault = seam::FlushFault(true)) {
    errno = fault;
  } else {
    do {
      fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd >= 0) {
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    // A file system that cannot flush a folder (EINVAL) keeps its names by
    // other means: nothing more can be done, and nothing went wrong.
    r = r == 0 || errno == EINVAL ? 0 : -1;
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  const int e = errno;
  seam::Observe(ObservedCall::kFlushFolder, folder, nullptr, 0, r);
  errno = e;
  return r;
}

std::FILE* OpenReadStream(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return ::fopen(path, "rbe");  // "e": O_CLOEXEC
}

int FileSize(const char* path, std::int64_t* size) {
  struct stat st;
  if (path == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::stat(path, &st) != 0) return -1;
  *size = static_cast<std::int64_t>(st.st_size);
  return 0;
}

PathKind KindOf(const char* path) {
  if (path == nullptr) return PathKind::kOther;
  struct stat st;
  if (::lstat(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kAbsent : PathKind::kOther;
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return S_ISREG(st.st_mode) ? PathKind::kRegularFile : PathKind::kOther;
}

int CheckWritable(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::access(path, W_OK) == 0 ? 0 : -1;
}

int TakeAccessOf(const char* path, int fd) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0) {
    if (path == nullptr) errno = EINVAL;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // The group first: a group the process may not give leaves the file in
  // its own, and then the bits for the old group are not given to another.
  const bool same_group = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  mode_t bits = st.st_mode & 0777;
  if (!same_group) bits &= static_cast<mode_t>(~0070);
  return ::fchmod(fd, bits) == 0 ? 0 : -1;
}

int CheckFolderWritable(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return ::access(path, W_OK | X_OK) == 0 ? 0 : -1;
}

bool NameTaken(const char* path) {
  if (path == nullptr) return true;
  struct stat st;
  if (::lstat(path, &st) == 0) return true;
  // ENOTDIR: a part of the directory is a file, so nothing lies under it.
  return !(errno == ENOENT || errno == ENOTDIR);
}

bool MakeHoldableFileName(char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    // Where char is signed, bytes from 128 up are negative and would pass for control characters;
    // the cast lets UTF-8 names through.
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u < 32 || u == 127 || *c == '/') return false;
  }
  // Refuses exactly "." and ".."; ".a" and "..." pass.
  return !(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')));
}

namespace {

void IdentityOf(const struct stat& st, FileIdentity* identity) {
  identity->volume = static_cast<std::uint64_t>(st.st_dev);
  identity->index = static_cast<std::uint64_t>(st.st_ino);
}

// The status of what fd is open on for a call that answers into answer: 0,
// or -1 with errno set (EINVAL when there is no answer to fill).
int StatOfDescriptor(int fd, const void* answer, struct stat* st) {
  // Checked before the fstat, so callers may use their answer pointer freely once this returns 0.
  if (answer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::fstat(fd, st) != 0 ? -1 : 0;
}

}  // namespace

int PathIdentity(const char* path, FileIdentity* identity) {
  struct stat st;
  if (path == nullptr || identity == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::stat(path, &st) != 0) return -1;
  IdentityOf(st, identity);
  return 0;
}

int DescriptorIdentity(int fd, FileIdentity* identity) {
  struct stat st;
  if (StatOfDescriptor(fd, identity, &st) != 0) return -1;
  IdentityOf(st, identity);
  return 0;
}

int StatusOfOpenFile(int fd, OpenFileStatus* status) {
  struct stat st;
  if (StatOfDescriptor(fd, status, &st) != 0) return -1;
  IdentityOf(st, &status->identity);
  status->regular_file = S_ISREG(st.st_mode);
  status->folder = S_ISDIR(st.st_mode);
  status->size = status->regular_file ? static_cast<std::int64_t>(st.st_size) : 0;
  return 0;
}

std::int64_t FilePosition(int fd) { return static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR)); }

std::int64_t CopyRange(int from, int to, std::size_t size) {
#if defined(__linux__)
  const std::size_t readable = seam::ReadBudget(size);
  if (readable == 0 && size > 0) {
    errno = EIO;
    return -1;
  }
  const std::size_t allowed = seam::WriteBudget(readable);
  if (allowed == 0 && readable > 0) {
    seam::ReturnReadBudget(readable);
    errno = ENOSPC;
    return kCopyWriteFailed;
  }
  ssize_t n;
  do {
    n = ::copy_file_range(from, nullptr, to, nullptr, allowed, 0);
  } while (n < 0 && errno == EINTR);
  const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  const int error = errno;
  seam::ReturnReadBudget(readable - done);
  seam::ReturnWriteBudget(allowed - done);
  if (n >= 0) return n;
  // Descriptors or file systems the call does not join: the caller reads
  // and writes instead.
  const bool unsupported = error == ENOSYS || error == EXDEV || error == EINVAL ||
                           error == EOPNOTSUPP || error == EBADF || error == ETXTBSY ||
                           error == EPERM;
  errno = unsupported ? ENOSYS : error;
  return error == ENOSPC || error == EDQUOT || error == EFBIG ? kCopyWriteFailed : -1;
#else
  (void)from;
  (void)to;
  (void)size;
  errno = ENOSYS;
  return -1;
#endif
}

int TruncateFile(int fd, std::int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

// Not retried on EINTR, unlike the other calls: Linux has already freed the number by then, and a
// second close could hit a file another thread has just opened.
int CloseFile(int fd) { return ::close(fd) == 0 ? 0 : -1; }

int TryLockFile(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  if (errno == EWOULDBLOCK) errno = EAGAIN;
  return -1;
}

void UnlockFile(int fd) {
  const int e = errno;
  ::flock(fd, LOCK_UN);
  errno = e;
}

int ForEachName(const char* folder, void (*visit)(const char* name, void* context), void* context) {
  if (folder == nullptr || visit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DIR* d = ::opendir(folder);
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    visit(n, context);
  }
  ::closedir(d);
  return 0;
}

}  // namespace plk::platform
