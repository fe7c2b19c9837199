// Socket and system error texts, and the bounded writers of the status texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/sockets.h"
#include "state/library_state.h"
#include "status/messages.h"
#include "status/status.h"
#include "status/text.h"
#include "support/test_dir.h"

namespace plk {
namespace {

// These functions keep their results in the global g_state, so each test starts from a reset
// state. Otherwise an ErrorCode or MessageText left by an earlier test could make a check pass or
// fail by accident.
class ErrorTextTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ResetLibraryState(); }
};

// The whole table, transcribed independently of the library's copy: a
// changed blank or letter is a changed log line for every host.
struct Known {
  int number;
  const char* text;
};
constexpr Known kExpected[] = {
    {10004, "Interrupted function call."},
    {10013, "Permission denied. "},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "SNetwork is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range. "},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress. "},
    {10109, "Class type not found."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
    {11004, "Valid name, no data record of requested type. "},
};

TEST_F(ErrorTextTest, EveryKnownNumberGivesItsExactText) {
  // The loop below would pass just as well over a shortened table, so the number of rows is pinned
  // first.
  ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 43u);
  for (const Known& k : kExpected) {
    // The number is stored as well as passed, because a non-zero argument does not choose the
    // text.
    g_state.ErrorCode = k.number;
    const char* r = WinsockErrorText(k.number);
    // This compares addresses, not letters: the returned pointer must be the shared MessageText
    // buffer, so the next call overwrites what an earlier caller still points to.
    EXPECT_EQ(r, g_state.MessageText);
    EXPECT_STREQ(g_state.ErrorText, k.text) << k.number;
    EXPECT_EQ(std::string(r), "[C" + std::to_string(k.number) + "]:" + k.text);
    // The longest case is 10047: nine characters of "[C10047]:" and 48 of text make 57.
    EXPECT_LE(std::strlen(r), 57u);
  }
}

TEST_F(ErrorTextTest, UnknownNumbersGiveTheirDigits) {
  // 10005, 10068 and 10090 fall into gaps between known numbers and 11005 lies just past the last
  // one, so a lookup that assumes a dense range would show here. The negative number must keep its
  // sign, as in "[C-3]:-3".
  for (int n : {1, 10068, 10090, 10005, 11005, -3, 0x7fffffff}) {
    g_state.ErrorCode = n;
    WinsockErrorText(n);
    EXPECT_EQ(std::string(g_state.ErrorText), std::to_string(n));
    EXPECT_EQ(std::string(g_state.MessageText),
              "[C" + std::to_string(n) + "]:" + std::to_string(n));
  }
}

// The stored 10054 wins over the passed 10061, and the call leaves the stored number as it was.
TEST_F(ErrorTextTest, TextIsChosenByErrorCodeNotByTheArgument) {
  g_state.ErrorCode = 10054;
  EXPECT_STREQ(WinsockErrorText(10061), "[C10054]:Connection reset by peer.");
  EXPECT_EQ(g_state.ErrorCode, 10054);
}

// Zero is the one argument here that changes ErrorCode: the stored 10054 is replaced by the
// fetched 10061 before the text is chosen.
TEST_F(ErrorTextTest, ZeroFetchesTheSocketLibrarysLastError) {
  g_state.ErrorCode = 10054;
  platform::SetLastSocketError(10061);
  EXPECT_STREQ(WinsockErrorText(0), "[C10061]:Connection refused.");
  EXPECT_EQ(g_state.ErrorCode, 10061);
  EXPECT_STREQ(g_state.ErrorText, "Connection refused.");
}

TEST_F(ErrorTextTest, SystemTextGoesToMessageTextAndLeavesErrorCode) {
  g_state.ErrorCode = 77;
  // The marker text shows that the buffer was really rewritten. The system's own wording differs
  // between platforms, so only a new, non-empty text is required.
  std::strcpy(g_state.MessageText, "before");
  platform::SetLastSystemError(2);  // no such file on both systems
  const char* r = SystemErrorText();
  EXPECT_EQ(r, g_state.MessageText);
  EXPECT_STRNE(r, "before");
  EXPECT_GT(std::strlen(r), 0u);
  EXPECT_EQ(g_state.ErrorCode, 77);
}

TEST(MessageTable, EveryFailureTextHasAnAreaCodeAndFitsItsBuffer) {
  for (const MessageFormat& m : kMessages) {
    std::string f = m.format;
    ASSERT_FALSE(f.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Such a text needs two characters of "[S", four digits, the bracket and at least one more,
    // hence the minimum of 8 that also guards the indexing.
    if (f.rfind("[S", 0) == 0) {
      ASSERT_GE(f.size(), 8u) << f;
      for (int i = 2; i < 6; ++i) EXPECT_TRUE(f[i] >= '0' && f[i] <= '9') << f;
      EXPECT_EQ(f[6], ']') << f;
    }
    // Strictly less, to leave a byte for the terminator. This measures the format alone; what the
    // arguments add is bounded when the text is written.
    EXPECT_LT(f.size(), static_cast<std::size_t>(kErrorTextSize)) << f;
  }
}

// How texts are cut when they do not fit.
struct CutCase {
  const char* name;
  // The bound handed to the writer, terminator included.
  std::size_t size;
  const char* format;
  const char* arg;
  const char* expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FormatTextCut : public ::testing::TestWithParam<CutCase> {};

// A cut text gives up characters before its final line feed. With size 9 there is room for 8
// characters, so "[S1]:abcdef\n" becomes "[S1]:ab\n"; with size 1 only the terminator fits.
TEST_P(FormatTextCut, KeepsTheStartAndTheLineEnd) {
  const CutCase& c = GetParam();
  std::string buf(c.size + 4, '#');  // guard bytes behind the bound
  std::size_t n = FormatText(std::span<char>(buf.data(), c.size), c.format, c.arg);
  EXPECT_STREQ(buf.c_str(), c.expected);
  // The result is the length actually stored, unlike snprintf, which reports the length the full
  // text would have had.
  EXPECT_EQ(n, std::strlen(c.expected));
  EXPECT_EQ(buf.substr(c.size), "####") << "wrote past the bound";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTextCut,
    ::testing::Values(CutCase{"fits", 16, "[S1]:%s\n", "abc", "[S1]:abc\n"},
                      CutCase{"exact", 10, "[S1]:%s\n", "abc", "[S1]:abc\n"},
                      CutCase{"cut_keeps_newline", 9, "[S1]:%s\n", "abcdef", "[S1]:ab\n"},
                      CutCase{"cut_without_newline", 6, "x %s", "abcdef", "x abc"},
                      CutCase{"one_byte", 1, "%s\n", "abc", ""},
                      CutCase{"two_bytes", 2, "%s\n", "abc", "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetErrorTextBound, AHostNameOfAnyLengthNeverOverflowsErrorText) {
  // A plain TEST has no fixture, so the state is reset by hand.
  test::ResetLibraryState();
  std::string host(4000, 'h');
  SetErrorText<Msg::kConnectSuccess>(host.c_str());
  EXPECT_EQ(std::strlen(g_state.ErrorText), static_cast<std::size_t>(kErrorTextSize - 1));
  EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 11), "connect to ");
  // The last character before the terminator is still the line feed, although thousands of letters
  // were dropped in front of it.
  EXPECT_EQ(g_state.ErrorText[kErrorTextSize - 2], '\n');
}

TEST(CopyTextBound, CutsAndTerminates) {
  // Filled without a terminator, so a copy that forgot to write one would be noticed.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(CopyText(small, "abcdef"), 3u);
  EXPECT_STREQ(small, "abc");
  // A null source counts as an empty text and clears what the buffer held.
  EXPECT_EQ(CopyText(small, nullptr), 0u);
  EXPECT_STREQ(small, "");
}

}  // namespace
}  // namespace plk
