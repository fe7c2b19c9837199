// Low-level file descriptors, opened non-inheritable so that a child process
// never inherits the host's files. Failures return -1 with errno set.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/owner.h"

namespace plk::platform {

enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail if the name exists
  kOpenTruncate = 1u << 4,
  kOpenAppend = 1u << 5,
  kOpenText = 1u << 6,      // write with WriteText; binary otherwise
  kOpenNoFollow = 1u << 7,  // refuse a symbolic link planted under the name (ELOOP)
  // The open itself never waits: a FIFO that nobody reads fails to open for
  // writing (ENXIO), one that nobody writes opens for reading at once.
  // Reads and writes on the descriptor then wait as usual. POSIX only.
  kOpenNoWait = 1u << 8,
  // The file may be locked (TryLockFile), renamed and removed while this
  // descriptor is open on it, by this process and by others. POSIX files
  // always may; Windows opens it with FILE_SHARE_DELETE.
  kOpenLockable = 1u << 9,
};

inline constexpr int kUserReadWrite = 0600;

// The separator of the paths the library composes (directory, separator,
// name): a backslash on Windows, a slash on POSIX.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Returns a descriptor (never 0 in practice) or -1 with errno set.
int OpenFile(const char* path, unsigned flags, int permission = kUserReadWrite);

// Binary write of all bytes; returns the count written or -1 (errno set).
std::int64_t WriteFile(int fd, const void* data, std::size_t size);

// WriteFile for a descriptor that may be a pipe: when its reader has gone,
// the write fails with EPIPE instead of raising SIGPIPE, which would end the
// host's process. POSIX; WriteFile itself on Windows.
std::int64_t WritePipe(int fd, const void* data, std::size_t size);

// Text-mode write: every LF is stored as CR LF, other bytes unchanged, so a
// text file is byte for byte the same on both platforms. The descriptor must
// have been opened with kOpenText. Returns the count of source bytes taken,
// or -1 (errno set).
std::int64_t WriteText(int fd, const char* text, std::size_t size);

// Reads up to size bytes; returns the count (0 at end) or -1 (errno set).
std::int64_t ReadFile(int fd, void* buf, std::size_t size);

// A piece of memory for one scattered read.
struct IoSlice {
  void* data;
  std::size_t size;
};

// Reads into the slices in order until they are full or the file ends;
// returns the count read or -1 (errno set). One system call per batch where
// the system has scattered reads.
std::int64_t ReadScatter(int fd, const IoSlice* slices, std::size_t count);

// Moves the file position to offset bytes from the start; returns the new
// position or -1 (errno set).
std::int64_t SeekFile(int fd, std::int64_t offset);

// Deletes the file at path: 0, or -1 with errno set.
int RemoveFile(const char* path);

// Puts the file at from in the place of to in one step: a file at to is
// replaced, and a reader of to sees either the old file or the new one,
// never a part (rename on POSIX; MoveFileExA with MOVEFILE_REPLACE_EXISTING
// on Windows). Both names lie in the same folder. 0, or -1 with errno set
// (EACCES also where Windows finds to in use).
int RenameReplacing(const char* from, const char* to);

// Gives the file at from the name to only while that name is free: a
// file, folder or link already there is never replaced, and the call fails
// with EEXIST. Both names lie in the same folder. Where the file system has
// an atomic way (renameat2 with RENAME_NOREPLACE on Linux; else link, then
// unlink of from; MoveFileExA without MOVEFILE_REPLACE_EXISTING on
// Windows) nothing else is ever at to; where it has none (exFAT, FAT, some
// network shares) the name is first reserved by an exclusive create and the
// file renamed over the reservation, so that for a moment an empty file
// stands under to. 0, or -1 with errno set.
int RenameNoReplace(const char* from, const char* to);

// Writes what the system holds of the open file through to the device, so
// that it is there after a power cut (fsync on POSIX, FlushFileBuffers on
// Windows). 0, also for a pipe, a terminal or a device, which hold nothing
// to keep; or -1 with errno set (EIO or ENOSPC: written data is lost).
int FlushFile(int fd);

// Starts writing length bytes of the open file from offset to the device and
// returns without waiting for them (sync_file_range with
// SYNC_FILE_RANGE_WRITE on Linux), so that a FlushFile later has little left
// to do (length 0: to the end of the file). It promises nothing: only
// FlushFile makes data durable. Where the system has no such call (Windows,
// other POSIX systems), and for what is no regular file, it does nothing.
// 0, or -1 with errno set.
int StartWriteback(int fd, std::int64_t offset, std::int64_t length);

// Writes the names of the folder that holds path (its folder part; the
// current directory for a bare name) through to the device, so that a file
// created or renamed there is found under its name after a power cut (an
// fsync of the folder on POSIX). Windows keeps a folder's names in the file
// system's own journal and has no such call: 0 at once. 0, or -1 with errno
// set.
int FlushFolderOf(const char* path);

// The longest path (without its terminator) and the longest name within a
// folder that the file calls above take.
#if defined(_WIN32)
inline constexpr std::size_t kMaxPathLength = 259;  // MAX_PATH with its NUL
#else
inline constexpr std::size_t kMaxPathLength = 4095;  // PATH_MAX with its NUL
#endif
inline constexpr std::size_t kMaxNameLength = 255;

// Whether c ends the folder part of a path: a slash on POSIX; a slash, a
// backslash or the colon of a drive ("C:name") on Windows.
constexpr bool EndsFolderPart(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

// Opens a file for buffered reading in binary mode (InfoFiles, lists),
// non-inheritable. Returns the stream or nullptr with errno set.
std::FILE* OpenReadStream(const char* path);

// The size in bytes from the file system's status record (a symbolic link is
// followed). 0 and *size set, or -1 with errno set and *size untouched.
int FileSize(const char* path, std::int64_t* size);

// What the name at path is itself, a symbolic link not followed: nothing, a
// regular file, a symbolic link (whatever it points to, or nothing), or
// anything else (a folder, a device such as /dev/null or NUL, a pipe). A
// check that fails for another reason than "no such name" gives kOther.
enum class PathKind { kAbsent, kRegularFile, kLink, kOther };
PathKind KindOf(const char* path);

// Whether the calling process may write the existing file at path, asked
// without opening it (an open for writing would tell a watcher of the file
// that it was written): 0, or -1 with errno set (EACCES for a read-only
// file).
int CheckWritable(const char* path);

// Gives the open file fd the permission bits (read, write, execute for
// owner, group and others; never set-id or sticky bits) and, where the
// process may set it, the group of the existing file at path, so that a
// file that replaces it can be read by whoever read the old one. 0, or -1
// with errno set. Windows keeps no such bits (a new file takes its
// folder's access list): nothing is done there.
int TakeAccessOf(const char* path, int fd);

// Whether path names a folder in which the calling process may create
// files: 0, or -1 with errno set: ENOENT when nothing is there, ENOTDIR
// when it (or a folder on the way) is no folder, EACCES when it may not be
// written, EROFS when its file system is mounted read-only. POSIX asks
// access(). On Windows, where a folder's read-only attribute does not stop
// files being made in it and its access list says nothing simple, the
// folder is tried: a hidden, temporary file of the library's own is made
// there and goes again when it is closed. Its name
// ("~plinkard-write-check-PID-N.tmp") is longer than any package entry's
// name, so no unpacked file can ever be it.
int CheckFolderWritable(const char* path);

// Whether an errno value from CheckFolderWritable says that the folder is
// there but may not be written (EACCES, EPERM, EROFS), rather than that
// there is no folder.
constexpr bool IsUnwritableFolderError(int errno_value) {
  return errno_value == EACCES || errno_value == EPERM || errno_value == EROFS;
}

// Whether a directory entry of exactly this name exists: a file, a
// directory, a symbolic link (a dangling one too). A check that fails for any
// reason but "no such name" (no access, for instance) counts as taken, so a
// caller looking for a free name never picks one it could not see.
bool NameTaken(const char* path);

// Whether the platform can hold name, non-empty, as one plain file name in a
// directory, without it meaning something else; when it can, name becomes
// the name that a file created under it really gets. Control characters (1
// to 31 and 127) are refused everywhere: a CR or LF in a name would break
// the CR LF lines that name files. Windows drops every final dot and blank
// of a name, so "INV0001." becomes "INV0001"; a name that this leaves empty,
// a reserved device name (CON, NUL, COM1, ... with or without an extension)
// and the characters < > : " / \ | ? * are refused. POSIX keeps a name as
// it is and refuses "/", "." and "..". Sets no error number.
bool MakeHoldableFileName(char* name);

// What a file is, whatever names it: the device and inode number on POSIX,
// the volume serial number and file index on Windows. Two paths (another
// spelling, a link, another case on Windows) name the same file exactly
// when their identities are equal.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that path names, a symbolic link followed as an
// open follows it. 0, or -1 with errno set (ENOENT when nothing is there).
int PathIdentity(const char* path, FileIdentity* identity);

// The identity of the file that an open descriptor reads or writes. 0, or
// -1 with errno set.
int DescriptorIdentity(int fd, FileIdentity* identity);

// What an open descriptor reads, from one status call: its identity,
// whether it is a regular file (not a folder, device, pipe or console), and
// a regular file's size at the time of the call. A read from a regular file
// brings less than asked only at its end; from anything else it may bring
// less at any time.
struct OpenFileStatus {
  FileIdentity identity;
  bool regular_file = false;
  bool folder = false;
  std::int64_t size = 0;  // of a regular file
};

// 0, or -1 with errno set (the status then says nothing).
int StatusOfOpenFile(int fd, OpenFileStatus* status);

// The file position of an open descriptor, or -1 with errno set where it has
// none (a pipe).
std::int64_t FilePosition(int fd);

// Copies up to size bytes from the position of one descriptor to that of
// another within the system, never through the process's memory, and moves
// both positions on (copy_file_range on Linux). The count copied, 0 at the
// input's end, fewer than asked whenever the system stops early; -1 with
// errno set for a failed read, and with ENOSYS where the system cannot copy
// between these two (nothing copied by the call: reading and writing go on
// from where it stands); kCopyWriteFailed with errno set (ENOSPC, EDQUOT,
// EFBIG) for a failed write. The fault injection counts the bytes as read
// and written.
inline constexpr std::int64_t kCopyWriteFailed = -2;
std::int64_t CopyRange(int from, int to, std::size_t size);

// Cuts the open file to size bytes; the file position stays where it was.
// 0, or -1 with errno set.
int TruncateFile(int fd, std::int64_t size);

// 0, or -1 with errno set (a failed close may mean lost data).
int CloseFile(int fd);

// Takes an exclusive lock on the open file without waiting: flock on POSIX,
// LockFileEx on Windows (on one byte far past any data, so that the lock
// stops nobody's reads or writes). Two descriptors opened on the file apart
// exclude each other, in one process too. The lock lasts until UnlockFile
// or the close of the descriptor, and goes with the process: a killed
// process holds nothing. Renaming or removing the file keeps it. 0; -1 with
// errno EAGAIN when another descriptor holds it, or another errno when the
// file cannot be locked at all.
int TryLockFile(int fd);

// Gives up the lock TryLockFile took on fd; nothing when it holds none.
void UnlockFile(int fd);

// Opens path with flags (kOpenLockable added) and locks it as TryLockFile
// does, then makes sure that the file locked is still the one at path: a
// process that held it may have removed it between the open and the lock,
// and another made a new one there, so a lock on what is no longer at path
// would hold nothing. Such an open is tried again, a few times. So a lock
// file is created or, when its holder is gone, taken over without ever
// being removed and made anew blindly. The descriptor, locked; or -1 with
// errno EAGAIN when another holds the lock (also when an exclusive create
// made a file that another took before it was locked), or the open's or
// the lock's own errno.
int OpenLocked(const char* path, unsigned flags);

// Calls visit with each name in folder ("." and ".." left out), in no
// order, as plain names without the folder. 0, or -1 with errno set when
// the folder cannot be read.
int ForEachName(const char* folder, void (*visit)(const char* name, void* context), void* context);

struct FileDescriptorTraits {
  using Handle = int;
  static constexpr int kEmpty = -1;
  static bool Valid(int fd) { return fd >= 0; }
  static void Free(int fd) { CloseFile(fd); }
};

// Owns a descriptor: every way out of a scope closes it.
class FileDescriptor : public Owner<FileDescriptorTraits> {
 public:
  using Owner::Owner;
  // Explicit close that reports failure; the owner is empty afterwards.
  int Close() {
    int fd = Release();
    return fd >= 0 ? CloseFile(fd) : 0;
  }
};

// Fault injection for tests of the disk-full and read-failure paths: after
// `bytes` more bytes have gone through WriteFile (ReadFile), every further
// call fails, writes with ENOSPC and reads with EIO; a write that crosses the
// limit writes what fits first, as a full disk does. A negative count (the
// state at load) switches the fault off. Every descriptor counts. Only the
// test build has these (platform/fault_points.h).
#if defined(PLINKARD_TEST_SEAMS)
void InjectWriteFault(std::int64_t bytes);
void InjectReadFault(std::int64_t bytes);

// Test seam for the file systems that lack the atomic ways of
// RenameNoReplace: 1 skips renameat2 (link and unlink then), 2 skips every
// atomic way (the reservation then); 0 (the state at load) skips none.
void SkipRenameNoReplaceWays(int ways);

// Fault injection for the flushes: the next FlushFile (with folder, the
// next FlushFolderOf) fails with errno_value without reaching the system;
// 0 disarms it.
void FailNextFlush(bool folder, int errno_value);
#endif

}  // namespace plk::platform
