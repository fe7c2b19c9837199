// The arguments a printf format takes, worked out by the compiler, so that a
// format chosen from the message table is checked against the types passed
// with it where the call is compiled.
//
// A type fits its conversion only when it is exactly the type the conversion
// reads (int for %d, unsigned long for %lu, std::size_t for %zu ...), not one
// that merely has its width on this target: long is as wide as int on
// Windows and std::size_t as unsigned on i686, and both are refused for %d
// and %u at the latest where the widths differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace plk::format_check {

enum class Length { kNone, kHh, kH, kL, kLl, kJ, kZ, kT, kBigL };

// One argument a format takes: the conversion letter ('*' for a width or a
// precision given as an argument) and its length modifier.
struct Conversion {
  char letter = 0;
  Length length = Length::kNone;
};

inline constexpr std::size_t kMaxConversions = 16;

struct Conversions {
  Conversion items[kMaxConversions] = {};
  std::size_t count = 0;
  // False for a conversion the check does not know (%n, a lone % at the
  // end, an unknown letter) or more than kMaxConversions of them.
  bool known = true;
};

consteval bool IsDigit(char c) { return c >= '0' && c <= '9'; }

consteval bool IsConversionLetter(char c) {
  for (const char* p = "diouxXcspfFeEgGaA"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

consteval Conversions Parse(const char* format) {
  Conversions out;
  auto add = [&out](char letter, Length length) {
    if (out.count == kMaxConversions) {
      out.known = false;
      return;
    }
    out.items[out.count++] = Conversion{letter, length};
  };
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    if (*p == '*') {
      add('*', Length::kNone);
      ++p;
    } else {
      while (IsDigit(*p)) ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        add('*', Length::kNone);
        ++p;
      } else {
        while (IsDigit(*p)) ++p;
      }
    }
    Length length = Length::kNone;
    if (*p == 'h') {
      ++p;
      length = Length::kH;
      if (*p == 'h') {
        ++p;
        length = Length::kHh;
      }
    } else if (*p == 'l') {
      ++p;
      length = Length::kL;
      if (*p == 'l') {
        ++p;
        length = Length::kLl;
      }
    } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'L') {
      length = *p == 'j'   ? Length::kJ
               : *p == 'z' ? Length::kZ
               : *p == 't' ? Length::kT
                           : Length::kBigL;
      ++p;
    }
    // Also stops at the terminator, so p never passes it.
    if (!IsConversionLetter(*p)) {
      out.known = false;
      return out;
    }
    add(*p, length);
  }
  return out;
}

template <typename T, typename... Candidates>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Candidates> || ...);

// Whether an argument of type T (as passed: arrays already pointers) is what
// conversion c reads. The narrow lengths also take int, which is what a
// narrow argument becomes when it is passed.
template <typename T>
consteval bool Fits(Conversion c) {
  switch (c.letter) {
    case '*':
      return std::is_same_v<T, int>;
    case 'd':
    case 'i':
      switch (c.length) {
        case Length::kNone:
          return std::is_same_v<T, int>;
        case Length::kHh:
          return kIsOneOf<T, signed char, int>;
        case Length::kH:
          return kIsOneOf<T, short, int>;
        case Length::kL:
          return std::is_same_v<T, long>;
        case Length::kLl:
          return std::is_same_v<T, long long>;
        case Length::kJ:
          return std::is_same_v<T, std::intmax_t>;
        case Length::kZ:
          return std::is_same_v<T, std::make_signed_t<std::size_t>>;
        case Length::kT:
          return std::is_same_v<T, std::ptrdiff_t>;
        case Length::kBigL:
          return false;
      }
      return false;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (c.length) {
        case Length::kNone:
          return std::is_same_v<T, unsigned>;
        case Length::kHh:
          return kIsOneOf<T, unsigned char, int, unsigned>;
        case Length::kH:
          return kIsOneOf<T, unsigned short, int, unsigned>;
        case Length::kL:
          return std::is_same_v<T, unsigned long>;
        case Length::kLl:
          return std::is_same_v<T, unsigned long long>;
        case Length::kJ:
          return std::is_same_v<T, std::uintmax_t>;
        case Length::kZ:
          return std::is_same_v<T, std::size_t>;
        case Length::kT:
          return std::is_same_v<T, std::make_unsigned_t<std::ptrdiff_t>>;
        case Length::kBigL:
          return false;
      }
      return false;
    case 'c':
      return c.length == Length::kNone && kIsOneOf<T, int, char>;
    case 's':
      return c.length == Length::kNone && kIsOneOf<T, const char*, char*>;
    case 'p':
      return c.length == Length::kNone && kIsOneOf<T, const void*, void*>;
    default:  // the floating conversions
      if (c.length == Length::kBigL) return std::is_same_v<T, long double>;
      return c.length == Length::kNone && kIsOneOf<T, double, float>;
  }
}

}  // namespace plk::format_check
