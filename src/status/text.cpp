/*
 * Composes bounded text: FormatText hands its arguments to FormatTextV, which does the cutting,
 * while CopyText cuts without restoring a line feed.
 */
#include "status/text.h"

#include <cstdio>
#include <cstring>

namespace plk {

std::size_t FormatTextV(std::span<char> dst, const char* format, va_list args) {
  if (dst.empty()) return 0;
  if (format == nullptr) {
    dst[0] = '\0';
    return 0;
  }
  const std::size_t size = dst.size();
  int wanted = std::vsnprintf(dst.data(), size, format, args);
  dst[size - 1] = '\0';
  if (wanted < 0) {
    dst[0] = '\0';
    return 0;
  }
  // vsnprintf returns the uncut length without the terminator, so a result equal to size is
  // already cut.
  if (static_cast<std::size_t>(wanted) < size) return static_cast<std::size_t>(wanted);
  // Cut: keep the start, and keep the line end the format asked for.
  std::size_t kept = size - 1;
  std::size_t flen = std::strlen(format);
  // In 4 bytes, "%s\n" with "abcd" keeps 3 characters: "ab" and the line feed.
  if (kept > 0 && flen > 0 && format[flen - 1] == '\n') dst[kept - 1] = '\n';
  return kept;
}

std::size_t FormatText(std::span<char> dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::size_t n = FormatTextV(dst, format, args);
  va_end(args);
  return n;
}

std::size_t CopyText(std::span<char> dst, const char* src) {
  if (dst.empty()) return 0;
  std::size_t n = 0;
  if (src != nullptr) {
    // n + 1 reserves the terminator's byte, so a one-byte dst gets an empty text.
    while (n + 1 < dst.size() && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return n;
}

}  // namespace plk
