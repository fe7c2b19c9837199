// CRT low-level descriptors; _O_TEXT gives the CR LF translation.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/fault_points.h"

namespace plk::platform {
namespace {

bool IsSymbolicLink(const char* path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// errno for the last error of a failed create or open.
void SetErrnoFromOpen() {
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
      break;
  }
}

// The CRT opens without FILE_SHARE_DELETE, and a file open so can be
// neither renamed nor removed: the lockable kind is opened by hand and
// handed to the CRT afterwards. Binary only; not inherited.
int OpenLockable(const char* path, unsigned flags) {
  DWORD access = GENERIC_READ;
  if (flags & kOpenWrite)
    access = (flags & kOpenRead) ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromOpen();
    return -1;
  }
  int crt = _O_BINARY;
  if (!(flags & kOpenWrite)) crt |= _O_RDONLY;
  if (flags & kOpenAppend) crt |= _O_APPEND;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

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
  // An exclusive create never opens what is there, a link included. Any
  // other open would go through a symbolic link, which the CRT cannot
  // refuse: the name is looked at first, so a link there is refused, though
  // not one planted between the look and the open. Only a symbolic link
  // counts; other reparse points (files of a cloud folder, for one) are
  // plain files to their users.
  if ((flags & kOpenNoFollow) && !((flags & kOpenCreate) && (flags & kOpenExclusive)) &&
      IsSymbolicLink(path)) {
    errno = ELOOP;
    return -1;
  }
  if (flags & kOpenLockable) return OpenLockable(path, flags);
  int pmode = 0;
  if (permission & 0400) pmode |= _S_IREAD;
  if (permission & 0200) pmode |= _S_IWRITE;
  return _open(path, oflags, pmode);
}

std::int64_t WriteFile(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  const std::size_t allowed = seam::WriteBudget(size);
  std::size_t done = 0;
  while (done < allowed) {
    std::size_t chunk = allowed - done;
    if (chunk > (1u << 30)) chunk = 1u << 30;
    int n = _write(fd, p + done, static_cast<unsigned>(chunk));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  const std::int64_t r = allowed < size ? -1 : static_cast<std::int64_t>(done);
  const int e = allowed < size ? ENOSPC : errno;
  seam::Observe(ObservedCall::kWrite, nullptr, data, done, r);
  errno = e;
  return r;
}

std::int64_t WritePipe(int fd, const void* data, std::size_t size) {
  return WriteFile(fd, data, size);
}

std::int64_t WriteText(int fd, const char* text, std::size_t size) {
  // The descriptor is in _O_TEXT mode: the CRT stores each LF as CR LF and
  // reports the count of source bytes it took.
  return WriteFile(fd, text, size);
}

std::int64_t ReadFile(int fd, void* buf, std::size_t size) {
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  const std::size_t allowed = seam::ReadBudget(chunk);
  if (allowed == 0 && chunk > 0) {
    errno = EIO;
    return -1;
  }
  int n = _read(fd, buf, static_cast<unsigned>(allowed));
  seam::ReturnReadBudget(n > 0 ? allowed - static_cast<std::size_t>(n) : allowed);
  return n;
}

// The CRT has no scattered reads: one large read through a staging buffer
// costs a copy but saves a call per slice, which is what counts here.
namespace {
constexpr std::size_t kStageSize = 1 << 16;
// One upload reads at a time (the host calls one function at a time), so the
// staging buffer is process-wide, as the transfer's own buffers are.
unsigned char g_stage[kStageSize];
}  // namespace

std::int64_t ReadScatter(int fd, const IoSlice* slices, std::size_t count) {
  std::int64_t total = 0;
  std::size_t i = 0, offset = 0;
  while (i < count) {
    std::size_t want = 0;
    for (std::size_t j = i; j < count && want < kStageSize; ++j) {
      want += slices[j].size - (j == i ? offset : 0);
    }
    if (want > kStageSize) want = kStageSize;
    std::size_t got = 0;
    while (got < want) {
      std::int64_t n = ReadFile(fd, g_stage + got, want - got);
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::size_t used = 0;
    while (used < got) {
      std::size_t take = slices[i].size - offset;
      if (take > got - used) take = got - used;
      std::memcpy(static_cast<unsigned char*>(slices[i].data) + offset, g_stage + used, take);
      used += take;
      offset += take;
      if (offset == slices[i].size) {
        ++i;
        offset = 0;
      }
    }
    total += static_cast<std::int64_t>(got);
    if (got < want) break;
  }
  return total;
}

std::int64_t SeekFile(int fd, std::int64_t offset) { return _lseeki64(fd, offset, SEEK_SET); }

int RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _unlink(path) == 0 ? 0 : -1;
}

namespace {

int ErrnoOfMove(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Whether a failed move says that the file system lacks the move without
// replacing, not that something is wrong with these names.
bool MoveUnsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER;
}

// The last way: the name is held by an empty file of our own, created
// exclusively, that the move then replaces.
bool MoveOverReservation(const char* from, const char* to) {
  HANDLE reserved =
      CreateFileA(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (reserved == INVALID_HANDLE_VALUE) return false;
  CloseHandle(reserved);
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return true;
  const DWORD error = GetLastError();
  DeleteFileA(to);
  SetLastError(error);
  return false;
}

}  // namespace

int RenameReplacing(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) {
    seam::Observe(ObservedCall::kRename, to, nullptr, 0, 0);
    return 0;
  }
  const DWORD error = GetLastError();
  seam::Observe(ObservedCall::kRename, to, nullptr, 0, -1);
  errno = ErrnoOfMove(error);
  return -1;
}

int RenameNoReplace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool moved = false;
  if (seam::RenameWaysSkipped() < 1) {
    moved = MoveFileExA(from, to, 0) != 0;
    if (!moved && MoveUnsupported(GetLastError())) moved = MoveOverReservation(from, to);
  } else {
    moved = MoveOverReservation(from, to);
  }
  const DWORD error = moved ? 0 : GetLastError();
  seam::Observe(ObservedCall::kRename, to, nullptr, 0, moved ? 0 : -1);
  if (moved) return 0;
  errno = ErrnoOfMove(error);
  return -1;
}

// Windows has no call that starts a file's writeback without waiting for
// it; the system's lazy writer starts it on its own within about a second.
int StartWriteback(int, std::int64_t, std::int64_t) { return 0; }

int FlushFile(int fd) {
  const intptr_t handle = _get_osfhandle(fd);
  int r = 0;
  if (const int fault = seam::FlushFault(false)) {
    errno = fault;
    r = -1;
  } else if (handle == -1) {
    errno = EBADF;
    r = -1;
  } else if (GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK) {
    // A pipe, the console or a device such as NUL holds nothing that a
    // power cut could take.
  } else if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) {
    errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    r = -1;
  }
  const int e = errno;
  seam::Observe(ObservedCall::kFlushFile, nullptr, nullptr, 0, r);
  errno = e;
  return r;
}

int FlushFolderOf(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (const int fault = seam::FlushFault(true)) {
    errno = fault;
    return -1;
  }
  return 0;
}

std::FILE* OpenReadStream(const char* path) {
  // Through a descriptor of our own, so the stream is not inherited either.
  int fd = OpenFile(path, kOpenRead);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    int e = errno;
    _close(fd);
    errno = e;
  }
  return f;
}

int FileSize(const char* path, std::int64_t* size) {
  struct _stati64 st;
  if (path == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (_stati64(path, &st) != 0) return -1;
  *size = static_cast<std::int64_t>(st.st_size);
  return 0;
}

bool NameTaken(const char* path) {
  if (path == nullptr) return true;
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD e = GetLastError();
  return !(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
}

namespace {

bool SameLetters(const char* a, std::size_t len, const char* b) {
  if (std::strlen(b) != len) return false;
  for (std::size_t i = 0; i < len; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// CON, NUL, COM1 and the like open a device, with any extension.
bool IsDeviceName(const char* name) {
  std::size_t base = std::strcspn(name, ".");
  while (base > 0 && name[base - 1] == ' ') --base;
  static constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices) {
    if (SameLetters(name, base, d)) return true;
  }
  if (base == 4 && name[3] >= '0' && name[3] <= '9' &&
      (SameLetters(name, 3, "COM") || SameLetters(name, 3, "LPT"))) {
    return true;
  }
  return false;
}

}  // namespace

PathKind KindOf(const char* path) {
  if (path == nullptr) return PathKind::kOther;
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (EndsFolderPart(*c)) name = c + 1;
  }
  if (*name != '\0' && IsDeviceName(name)) return PathKind::kOther;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? PathKind::kAbsent : PathKind::kOther;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return PathKind::kOther;
  }
  // The attributes are the name's own: a symbolic link is not followed.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsSymbolicLink(path)) {
    return PathKind::kLink;
  }
  return PathKind::kRegularFile;
}

int TakeAccessOf(const char* path, int fd) {
  (void)path;
  (void)fd;
  return 0;
}

int CheckWritable(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = ENOENT;
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

namespace {

// Makes a file of the library's own in the folder and lets the system
// remove it as it is closed (also when the process ends first): hidden and
// temporary, so that folder watchers and backups can tell it apart. 0, or
// -1 with errno set. A folder whose path leaves no room for the name is
// taken as writable: nothing could be made in it to tell.
int TryMakingAFileIn(const char* folder) {
  static std::atomic<unsigned> serial{0};
  const std::size_t length = std::strlen(folder);
  const bool ended = length > 0 && EndsFolderPart(folder[length - 1]);
  DWORD error = ERROR_FILE_EXISTS;
  // Another process's probe under the same name is no answer: the next one.
  for (int attempt = 0; attempt < 4 && error == ERROR_FILE_EXISTS; ++attempt) {
    char probe[MAX_PATH];
    const int n = std::snprintf(
        probe, sizeof probe, "%s%s~plinkard-write-check-%lu-%u.tmp", folder, ended ? "" : "\\",
        static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof probe) return 0;
    const HANDLE h = CreateFileA(
        probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return 0;
    }
    error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;
  }
  switch (error) {
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_WRITE_PROTECT:
      errno = EROFS;
      break;
    case ERROR_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EACCES;
      break;
  }
  return -1;
}

}  // namespace

int CheckFolderWritable(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    // "a.txt\" names no folder when a.txt is a file: said as POSIX says it.
    std::size_t length = std::strlen(path);
    while (length > 1 && EndsFolderPart(path[length - 1]) && path[length - 1] != ':') --length;
    if (errno == ENOENT && length < std::strlen(path) && length < MAX_PATH) {
      char bare[MAX_PATH];
      std::memcpy(bare, path, length);
      bare[length] = '\0';
      attributes = GetFileAttributesA(bare);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
      }
    }
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return -1;
  }
  return TryMakingAFileIn(path);
}

bool MakeHoldableFileName(char* name) {
  if (name == nullptr) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u < 32 || u == 127 || std::strchr("<>:\"/\\|?*", *c) != nullptr) return false;
  }
  // The file system drops them when it creates the file.
  std::size_t length = std::strlen(name);
  while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) --length;
  if (length == 0 || IsDeviceName(name)) return false;
  name[length] = '\0';
  return true;
}

namespace {

void IdentityOfInformation(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity* identity) {
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

int IdentityOfHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    errno = EIO;
    return -1;
  }
  IdentityOfInformation(info, identity);
  return 0;
}

// The handle behind fd for a call that answers into answer, or
// INVALID_HANDLE_VALUE with errno set: EINVAL when there is no answer to
// fill, EBADF when fd is not open.
HANDLE HandleOfDescriptor(int fd, const void* answer) {
  if (answer == nullptr) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

int PathIdentity(const char* path, FileIdentity* identity) {
  if (path == nullptr || identity == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Attributes only: no sharing mode of another opener stands in the way.
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    errno = (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? ENOENT : EACCES;
    return -1;
  }
  const int r = IdentityOfHandle(handle, identity);
  CloseHandle(handle);
  return r;
}

int DescriptorIdentity(int fd, FileIdentity* identity) {
  const HANDLE h = HandleOfDescriptor(fd, identity);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return IdentityOfHandle(h, identity);
}

int StatusOfOpenFile(int fd, OpenFileStatus* status) {
  const HANDLE h = HandleOfDescriptor(fd, status);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    errno = EIO;
    return -1;
  }
  IdentityOfInformation(info, &status->identity);
  // A pipe or console can pass for a file here; only a disk file that is
  // not a folder has a size that its reads end at.
  status->regular_file =
      GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  status->folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status->size =
      status->regular_file
          ? static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                      info.nFileSizeLow)
          : 0;
  return 0;
}

std::int64_t FilePosition(int fd) { return _telli64(fd); }

// No call copies between two CRT descriptors within the system.
std::int64_t CopyRange(int, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}

int TruncateFile(int fd, std::int64_t size) {
  const errno_t e = _chsize_s(fd, size);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int CloseFile(int fd) { return _close(fd) == 0 ? 0 : -1; }

namespace {

// The byte that the lock covers: far past the end of any file the library
// writes, so that the lock, which Windows enforces on reads and writes of
// its range, never gets in the way of the data.
OVERLAPPED LockedByte() {
  OVERLAPPED o{};
  o.Offset = 0xFFFFFFFEu;
  o.OffsetHigh = 0x7FFFFFFFu;
  return o;
}

}  // namespace

int TryLockFile(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED o = LockedByte();
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o) != 0) {
    return 0;
  }
  const DWORD e = GetLastError();
  errno = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EAGAIN : EIO;
  return -1;
}

void UnlockFile(int fd) {
  const int e = errno;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h != INVALID_HANDLE_VALUE) {
    OVERLAPPED o = LockedByte();
    UnlockFileEx(h, 0, 1, 0, &o);
  }
  errno = e;
}

int ForEachName(const char* folder, void (*visit)(const char* name, void* context), void* context) {
  if (folder == nullptr || visit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char pattern[MAX_PATH + 3];
  const std::size_t length = std::strlen(folder);
  if (length + 3 > sizeof pattern) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(pattern, folder, length);
  std::size_t end = length;
  if (end > 0 && pattern[end - 1] != '\\' && pattern[end - 1] != '/' && pattern[end - 1] != ':') {
    pattern[end++] = '\\';
  }
  pattern[end++] = '*';
  pattern[end] = '\0';
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    SetErrnoFromOpen();
    return -1;
  }
  do {
    const char* n = found.cFileName;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    visit(n, context);
  } while (FindNextFileA(search, &found) != 0);
  FindClose(search);
  return 0;
}

}  // namespace plk::platform
