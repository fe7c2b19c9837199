// CRT low-level descriptors; _O_TEXT gives the CR LF translation.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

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
  if (allowed < size) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<std::int64_t>(done);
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

int StartWriteback(int) { return 0; }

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
  return 0;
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

}  // namespace plk::platform
