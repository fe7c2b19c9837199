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
using format_check::Fits;
using format_check::Parse;

struct Parsed {
  // Implicit, so that each case is written as its format.
  consteval Parsed(const char* f) : format(f), got(Parse(f)) {}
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

consteval format_check::Conversion First(const char* format) { return Parse(format).items[0]; }

struct FitCase {
  const char* what;
  bool fits;
  bool expected;
};

// Exact types only: a type that has the right width on one target but is
// another type is refused, so a call cannot be right on Linux and wrong on
// Windows or i686.
constexpr FitCase kFitCases[] = {
    {"int for %d", Fits<int>(First("%d")), true},
    {"long for %d", Fits<long>(First("%d")), false},
    {"unsigned for %d", Fits<unsigned>(First("%d")), false},
    {"char for %d", Fits<char>(First("%d")), false},
    {"bool for %d", Fits<bool>(First("%d")), false},
    {"unsigned for %u", Fits<unsigned>(First("%u")), true},
    {"int for %u", Fits<int>(First("%u")), false},
    {"unsigned for %x", Fits<unsigned>(First("%x")), true},
    {"unsigned long for %lu", Fits<unsigned long>(First("%lu")), true},
    {"unsigned for %lu", Fits<unsigned>(First("%lu")), false},
    {"unsigned long long for %lu", Fits<unsigned long long>(First("%lu")), false},
    {"long long for %lld", Fits<long long>(First("%lld")), true},
    {"long for %lld", Fits<long>(First("%lld")), false},
    {"int for %lld", Fits<int>(First("%lld")), false},
    {"std::size_t for %lld", Fits<std::size_t>(First("%lld")), false},
    {"std::size_t for %zu", Fits<std::size_t>(First("%zu")), true},
    {"short for %hd", Fits<short>(First("%hd")), true},
    {"int for %hd", Fits<int>(First("%hd")), true},
    {"const char* for %s", Fits<const char*>(First("%s")), true},
    {"char* for %s", Fits<char*>(First("%s")), true},
    {"int for %s", Fits<int>(First("%s")), false},
    {"nullptr for %s", Fits<decltype(nullptr)>(First("%s")), false},
    {"unsigned char* for %s", Fits<unsigned char*>(First("%s")), false},
    {"char* for %ls", Fits<char*>(First("%ls")), false},
    {"int for %c", Fits<int>(First("%c")), true},
    {"char for %c", Fits<char>(First("%c")), true},
    {"int for *", Fits<int>(First("%*d")), true},
    {"std::size_t for *", Fits<std::size_t>(First("%*d")), false},
    {"void* for %p", Fits<void*>(First("%p")), true},
    {"char* for %p", Fits<char*>(First("%p")), false},
    {"double for %f", Fits<double>(First("%f")), true},
    {"long double for %Lf", Fits<long double>(First("%Lf")), true},
    {"double for %Lf", Fits<double>(First("%Lf")), false},
    {"int for %f", Fits<int>(First("%f")), false},
    {"long for %Ld", Fits<long>(First("%Ld")), false},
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
     MessageTakes<Msg::kUnpackOpenPackage, const char*, const char*>(), true},
    {"nothing for a path and why", MessageTakes<Msg::kUnpackOpenPackage>(), false},
    {"one text for a path and why", MessageTakes<Msg::kUnpackOpenPackage, const char*>(), false},
    {"nothing for a bare text", MessageTakes<Msg::kUnpackBadTrailer>(), true},
    {"a text for a bare text", MessageTakes<Msg::kUnpackBadTrailer, const char*>(), false},
    {"a number and a text for a limit and a qualifier",
     MessageTakes<Msg::kQualifierTooLong, int, const char*>(), true},
    {"the two swapped", MessageTakes<Msg::kQualifierTooLong, const char*, int>(), false},
    {"unpacking's plain texts",
     TakeTheirArguments<UnpackTexts{Msg::kUnpackOpenPackage, Msg::kUnpackBadTrailer}>(), true},
    {"unpacking's texts swapped",
     TakeTheirArguments<UnpackTexts{Msg::kUnpackBadTrailer, Msg::kUnpackOpenPackage}>(), false},
};

TEST(FormatCheck, RowsChosenAtRunTimeAreCheckedWhereTheirTableIsDefined) {
  for (const TakesCase& c : kTakesCases) EXPECT_EQ(c.takes, c.expected) << c.what;
}

}  // namespace
}  // namespace plk
