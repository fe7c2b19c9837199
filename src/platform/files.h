// Low-level file descriptors, opened non-inheritable so that a child process
// never inherits the host's files. Failures return -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plk::platform {

enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail if the name exists
  kOpenTruncate = 1u << 4,
  kOpenAppend = 1u << 5,
  kOpenText = 1u << 6,       // write with WriteText; binary otherwise
  kOpenNoFollow = 1u << 7,   // refuse a symbolic link planted under the name
};

inline constexpr int kUserReadWrite = 0600;

// Returns a descriptor (never 0 in practice) or -1 with errno set.
int OpenFile(const char* path, unsigned flags, int permission = kUserReadWrite);

// Binary write of all bytes; returns the count written or -1 (errno set).
std::int64_t WriteFile(int fd, const void* data, std::size_t size);

// Text-mode write: every LF is stored as CR LF, other bytes unchanged, so a
// text file is byte for byte the same on both platforms. The descriptor must
// have been opened with kOpenText. Returns the count of source bytes taken,
// or -1 (errno set).
std::int64_t WriteText(int fd, const char* text, std::size_t size);

// Reads up to size bytes; returns the count (0 at end) or -1 (errno set).
std::int64_t ReadFile(int fd, void* buf, std::size_t size);

// Moves the file position to offset bytes from the start; returns the new
// position or -1 (errno set).
std::int64_t SeekFile(int fd, std::int64_t offset);

// Deletes the file at path: 0, or -1 with errno set.
int RemoveFile(const char* path);

// 0, or -1 with errno set (a failed close may mean lost data).
int CloseFile(int fd);

// Owns a descriptor: every way out of a scope closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~FileDescriptor() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) CloseFile(fd_);
    fd_ = fd;
  }
  // Explicit close that reports failure; the owner is empty afterwards.
  int Close() {
    int fd = Release();
    return fd >= 0 ? CloseFile(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace plk::platform
