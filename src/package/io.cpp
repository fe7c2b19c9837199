/*
 * Moves lines and raw bytes between descriptors or streams and a caller's buffer. Failures come
 * back as a status, -1 or false, and the reason stays in LastErrno, so a caller must take it
 * before another call changes it.
 */
#include "package/io.h"

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "status/status.h"

namespace plk::package {

Line ReadLine(std::FILE* stream, std::span<char> buf) {
  Line line{LineStatus::kEnd, 0, false};
  // With one byte, last - 1 below would wrap around and index outside the buffer.
  if (buf.size() < 2) return line;
  // fgets writes its terminator into the last byte only when it filled the
  // buffer, so a marker there tells a full buffer apart, NULs in the line or
  // not.
  const std::size_t last = buf.size() - 1;
  buf[last] = 'x';
  if (std::fgets(buf.data(), static_cast<int>(buf.size()), stream) == nullptr) {
    buf[0] = '\0';
    line.status = std::ferror(stream) ? LineStatus::kError : LineStatus::kEnd;
    return line;
  }
  line.status = LineStatus::kLine;
  line.length = std::strlen(buf.data());
  // With 4 bytes, "ab\n" fills the buffer but is whole, while "abcd" leaves "abc" and is cut.
  line.cut = buf[last] == '\0' && buf[last - 1] != '\n';
  return line;
}

Line ReadSeparatorLine(std::FILE* stream, std::span<char> buf) {
  Line line = ReadLine(stream, buf);
  if (line.status != LineStatus::kLine || !line.cut) return line;
  const char first = buf[0];
  Line rest = line;
  while (rest.status == LineStatus::kLine && rest.cut) rest = ReadLine(stream, buf);
  // The reads that drop the rest overwrite buf, so the first character is put back.
  buf[0] = first;
  buf[1] = '\0';
  // kEnd is no failure here: a last line without LF that exactly fills the buffer counts as cut,
  // and the next read finds nothing.
  if (rest.status == LineStatus::kError) line.status = LineStatus::kError;
  return line;
}

std::int64_t ReadFull(int fd, char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::int64_t n = platform::ReadFile(fd, buf + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  std::int64_t n = platform::WriteFile(fd, data, size);
  if (n == static_cast<std::int64_t>(size)) return true;
  // A short write sets no error number itself, and callers would report a stale one.
  if (n >= 0) platform::SetLastErrno(ENOSPC);
  return false;
}

std::span<char, kDataBufferSize> DataBuffer() {
  static char buffer[kDataBufferSize];
  return std::span<char, kDataBufferSize>(buffer);
}

CopyStatus CopyAll(int from, int to, std::span<char> buf, std::int64_t* copied) {
  for (;;) {
    const std::int64_t n = platform::ReadFile(from, buf.data(), buf.size());
    if (n < 0) return CopyStatus::kReadFailed;
    if (n == 0) return CopyStatus::kDone;
    if (!WriteAll(to, buf.data(), static_cast<std::size_t>(n))) return CopyStatus::kWriteFailed;
    *copied += n;
  }
}

void SetFileErrorTextDynamic(Msg id, const char* path, int err) {
  char text[256];
  platform::ErrnoText(err, text, sizeof text);
  SetErrorTextDynamic(id, path != nullptr ? path : "", text);
}

}  // namespace plk::package
