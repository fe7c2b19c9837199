// Bounded text composition. Every status text goes through here, so nothing is
// ever written past a buffer.
//
// How a text that does not fit is cut: its start is kept, as much as the
// buffer holds with the terminator; when the format ends in a line feed, the
// last kept character becomes that line feed, so a cut message still ends its
// line in the activity log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>

namespace plk {

// Formats into dst (printf style), cut as described above; always
// terminated. Returns the length written (without the terminator).
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
std::size_t
FormatText(std::span<char> dst, const char* format, ...);

std::size_t FormatTextV(std::span<char> dst, const char* format, va_list args);

// Copies src into dst, cut to fit and always terminated.
std::size_t CopyText(std::span<char> dst, const char* src);

}  // namespace plk
