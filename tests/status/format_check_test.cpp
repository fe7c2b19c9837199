// The compile-time reading of printf formats that checks every status call's
// arguments against its message. The cases are worked out by the compiler
// and compared here, so a wrong reading shows as a failed case with its
// format rather than as a build that refuses sound calls.
#include "status/format_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "package/package.h"
#include "status/messages.h"
#include "status/status.h"

namespace plk {
namespace {

using format_check::Conversions;
using format_check::Parse;

struct Parsed {
  consteval Parsed(const char* f) : format(f), got(Parse(f)) {}  // NOLINT: cases are formats
  const char* format;
  Conversions got;
};

// The conversions as blank-separated tokens: the length modifier, then the
// letter ("lld", "zu", "*" for a width or precision taken as an argument).
std::string Describe(const Conversions& c) {
  // In the order of Length's enumerators.
  constexpr const char* kLengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
  std::string out;
  for (std::size_t i = 0; i < c.count; ++i) {
    if (i > 0) out += ' ';
    out += kLengths[static_cast<int>(c.items[i].length)];
    out += c.items[i].letter;
  }
  return out;
}

struct ParseCase {
  Parsed parsed;
  bool known;
  const char* conversions;
};

constexpr ParseCase kParseCases[] = {
    {"no conversion at all", true, ""},
    {"100%% sure", true, ""},
    {"[S0005]:get %s host name error : %s \n", true, "s s"},
    {"%-10s|%+05d|% d|%#x", true, "s d d x"},
    {"%*d and %.*s", true, "* d * s"},
    {"%5.2f %Lg", true, "f Lg"},
    {"%lld %llu %ld %lu", true, "lld llu ld lu"},
    {"%hhd %hu %zu %zd %jd %td", true, "hhd hu zu zd jd td"},
    {"%c%p%X%o%i", true, "c p X o i"},
    {"%%%s%%", true, "s"},
    // Refused: a lone % at the end, %n, an unknown letter, a wide text.
    {"ends in %", false, ""},
    {"%s then %n", false, "s"},
    {"%q", false, ""},
    {"%5", false, ""},
    {"%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", false,
     "d d d d d d d d d d d d d d d d"},  // one more than the check holds
};

TEST(FormatCheck, ReadsEachConversionWithItsFlagsWidthAndLength) {
  for (const ParseCase& c : kParseCases) {
    EXPECT_EQ(c.parsed.got.known, c.known) << c.parsed.format;
    EXPECT_EQ(Describe(c.parsed.got), c.conversions) << c.parsed.format;
  }
}

template <typename T>
consteval bool FitsFirst(const char* format) {
  return format_check::Fits<T>(Parse(format).items[0]);
}

struct FitCase {
  const char* what;
  bool fits;
  bool expected;
};

// Exact types only: a type that has the right width on one target but is
// another type is refused, so a call cannot be right on Linux and wrong on
// Windows or i686.
constexpr FitCase kFitCases[] = {
    {"int for %d", FitsFirst<int>("%d"), true},
    {"long for %d", FitsFirst<long>("%d"), false},
    {"unsigned for %d", FitsFirst<unsigned>("%d"), false},
    {"char for %d", FitsFirst<char>("%d"), false},
    {"bool for %d", FitsFirst<bool>("%d"), false},
    {"unsigned for %u", FitsFirst<unsigned>("%u"), true},
    {"int for %u", FitsFirst<int>("%u"), false},
    {"unsigned for %x", FitsFirst<unsigned>("%x"), true},
    {"unsigned long for %lu", FitsFirst<unsigned long>("%lu"), true},
    {"unsigned for %lu", FitsFirst<unsigned>("%lu"), false},
    {"unsigned long long for %lu", FitsFirst<unsigned long long>("%lu"), false},
    {"long long for %lld", FitsFirst<long long>("%lld"), true},
    {"long for %lld", FitsFirst<long>("%lld"), false},
    {"int for %lld", FitsFirst<int>("%lld"), false},
    {"std::size_t for %lld", FitsFirst<std::size_t>("%lld"), false},
    {"std::size_t for %zu", FitsFirst<std::size_t>("%zu"), true},
    {"short for %hd", FitsFirst<short>("%hd"), true},
    {"int for %hd", FitsFirst<int>("%hd"), true},
    {"const char* for %s", FitsFirst<const char*>("%s"), true},
    {"char* for %s", FitsFirst<char*>("%s"), true},
    {"int for %s", FitsFirst<int>("%s"), false},
    {"nullptr for %s", FitsFirst<decltype(nullptr)>("%s"), false},
    {"unsigned char* for %s", FitsFirst<unsigned char*>("%s"), false},
    {"char* for %ls", FitsFirst<char*>("%ls"), false},
    {"int for %c", FitsFirst<int>("%c"), true},
    {"char for %c", FitsFirst<char>("%c"), true},
    {"int for *", FitsFirst<int>("%*d"), true},
    {"std::size_t for *", FitsFirst<std::size_t>("%*d"), false},
    {"void* for %p", FitsFirst<void*>("%p"), true},
    {"char* for %p", FitsFirst<char*>("%p"), false},
    {"double for %f", FitsFirst<double>("%f"), true},
    {"long double for %Lf", FitsFirst<long double>("%Lf"), true},
    {"double for %Lf", FitsFirst<double>("%Lf"), false},
    {"int for %f", FitsFirst<int>("%f"), false},
    {"long for %Ld", FitsFirst<long>("%Ld"), false},
};

TEST(FormatCheck, AnArgumentFitsOnlyTheExactTypeItsConversionReads) {
  for (const FitCase& c : kFitCases) EXPECT_EQ(c.fits, c.expected) << c.what;
}

// The row of the first message whose format the check cannot read, or -1.
consteval int FirstUnreadableRow() {
  for (std::size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i) {
    if (!Parse(kMessages[i].format).known) return static_cast<int>(i);
  }
  return -1;
}

TEST(FormatCheck, EveryRowOfTheMessageTableCanBeChecked) {
  // A row that no call uses yet is never checked by a call.
  constexpr int kUnreadable = FirstUnreadableRow();
  EXPECT_EQ(kUnreadable, -1);
}

struct TakesCase {
  const char* what;
  bool takes;
  bool expected;
};

constexpr TakesCase kTakesCases[] = {
    {"two texts for a path and why",
     MessageTakes<const char*, const char*>(Msg::kUnpackOpenPackage), true},
    {"nothing for a path and why", MessageTakes<>(Msg::kUnpackOpenPackage), false},
    {"one text for a path and why", MessageTakes<const char*>(Msg::kUnpackOpenPackage), false},
    {"nothing for a bare text", MessageTakes<>(Msg::kUnpackBadTrailer), true},
    {"a text for a bare text", MessageTakes<const char*>(Msg::kUnpackBadTrailer), false},
    {"a number and a text for a limit and a qualifier",
     MessageTakes<int, const char*>(Msg::kQualifierTooLong), true},
    {"the two swapped", MessageTakes<const char*, int>(Msg::kQualifierTooLong), false},
    {"unpacking's plain texts",
     TakeTheirArguments(UnpackTexts{Msg::kUnpackOpenPackage, Msg::kUnpackBadTrailer}), true},
    {"unpacking's texts swapped",
     TakeTheirArguments(UnpackTexts{Msg::kUnpackBadTrailer, Msg::kUnpackOpenPackage}), false},
};

TEST(FormatCheck, RowsChosenAtRunTimeAreCheckedWhereTheirTableIsDefined) {
  for (const TakesCase& c : kTakesCases) EXPECT_EQ(c.takes, c.expected) << c.what;
}

}  // namespace
}  // namespace plk
