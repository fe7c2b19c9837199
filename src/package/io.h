// Line reading for InfoFiles and merge lists, and the byte helpers that
// packing, unpacking and merging share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "package/format.h"
#include "status/messages.h"
#include "status/status.h"

namespace plk::package {

enum class LineStatus {
  kLine,   // a line (or the first buf.size() - 1 bytes of a longer one)
  kEnd,    // end of the stream, nothing read
  kError,  // the stream could not be read (LastErrno tells why)
};

struct StreamCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

struct Line {
  LineStatus status;
  std::size_t length;  // up to the first NUL, as a text: a line with a NUL
                       // inside never seems to end in its line end
  bool cut;            // the line went on beyond the buffer
};

// Reads one line, its LF included, of at most buf.size() - 1 bytes into buf
// (always terminated).
Line ReadLine(std::FILE* stream, std::span<char> buf);

// Reads a separator line: only its first character matters, so whatever of
// it does not fit the buffer is read and dropped as well.
Line ReadSeparatorLine(std::FILE* stream, std::span<char> buf);

inline bool EndsInCrLf(const char* line, std::size_t length) {
  return length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

inline bool IsEndLine(const char* line, std::size_t length) {
  return length >= kEndLineSize && std::memcmp(line, kEndLine, kEndLineSize) == 0;
}

// Reads until size bytes are in or the file ends; the count, or -1 (LastErrno
// set). Unpacking relies on a short count meaning the end of the package.
std::int64_t ReadFull(int fd, char* buf, std::size_t size);

// Writes all bytes; false on failure (LastErrno tells why, ENOSPC for a short
// write).
bool WriteAll(int fd, const void* data, std::size_t size);

// The buffer through which packing, merging and unpacking move file data,
// far larger than a line: with 4 KiB pieces large files move at a quarter
// of the speed of cat and split, with 256 KiB at nearly theirs
// (bench/package). It is static, not on the host's stack; the library runs
// one call at a time. Unpacking keeps package bytes in it between the calls
// of its UnpackSink, so neither a sink nor a PackSource may use it.
inline constexpr std::size_t kDataBufferSize = 256 * 1024;
std::span<char, kDataBufferSize> DataBuffer();

enum class CopyStatus { kDone, kReadFailed, kWriteFailed };

// Copies from one descriptor to another through buf until a read brings no
// bytes, adding each piece to *copied. On failure LastErrno tells why.
CopyStatus CopyAll(int from, int to, std::span<char> buf, std::int64_t* copied);

// Writes a row of the message table into ErrorText with a path and the C
// library's text for err. The row must take two texts: SetFileErrorText<id>
// checks that where it is compiled, and the callers of the dynamic one check
// the rows they may pass with MessageTakes.
void SetFileErrorTextDynamic(Msg id, const char* path, int err);

template <Msg id>
void SetFileErrorText(const char* path, int err) {
  CheckMessageArguments<id, const char*, const char*>();
  SetFileErrorTextDynamic(id, path, err);
}

}  // namespace plk::package
