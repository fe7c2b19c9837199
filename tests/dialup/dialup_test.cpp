// fnDialUp against the fake remote-access library: finding a line that is
// up, dialling, and every way a dial can fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dialup/fake_ras.h"

namespace plk::test {
namespace {

// Runs fnDialUp against a fake library driven by files. A test picks a library variant with
// PlaceFake and writes behaviour with Control, both before dialling, because the library is loaded
// and its functions looked up during the dial. It then compares three records: the fake's journal
// of received calls, the shared g_state, and the activity log. The fixture plants a sentinel in
// ErrorText, so a successful dial can be shown to leave that text alone. Tables of cases feed the
// parameterized tests, and several tests finish with fnHangUp to see what the dial left to
// release.
const std::string kLoadFailedPrefix =
    "[S5111]:Please set Dial-up, load library \"Rasapi32.dll\" is error : ";

TEST_F(DialUpTest, WithoutTheLibraryFailsWithS5111AndAHangUpStillSucceeds) {
  RemoveFake();
  EXPECT_EQ(Dial(), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_TRUE(StartsWith(text, kLoadFailedPrefix)) << text;
  EXPECT_TRUE(EndsWith(text, " \n")) << text;
  // The 2 stands for the closing space and newline, so a greater size means some text from the
  // system lies between prefix and ending.
  EXPECT_GT(text.size(), kLoadFailedPrefix.size() + 2) << "the system's text is missing";
  // The loader's own reason: the dynamic linker names the file it did not
  // find (the Windows loader's text names no file).
  EXPECT_EQ(text.find(std::strerror(ENOEXEC)), std::string::npos) << text;
  // Searching from the end of the prefix matters, since the prefix itself contains the file name
  // and would satisfy the check alone.
  if (!kBesideExe) {
    EXPECT_NE(text.find("Rasapi32.dll", kLoadFailedPrefix.size()), std::string::npos) << text;
  }
  ExpectOnlyLogEntry(text);
  EXPECT_EQ(g_state.RasLibrary, nullptr);
  EXPECT_EQ(g_state.RasConnection, nullptr);

  EXPECT_EQ(fnHangUp(), 0);
  // Not even a "load" line may appear, as the fake was removed before the dial.
  EXPECT_TRUE(Journal().empty());
}

// A connection that is up, among others that are not, is used as it is.
class ConnectedLineTest : public DialUpTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConnectedLineTest, IsNeitherDialledNorHungUp) {
  Control(std::string("up=") + GetParam());
  EXPECT_EQ(Dial(), 0);
  EXPECT_TRUE(Calls("RasDialA").empty());
  // The handle stays null because this line was not dialled here; that is what keeps the later
  // fnHangUp from dropping somebody else's connection.
  EXPECT_EQ(g_state.RasConnection, nullptr);
  EXPECT_STREQ(g_state.ErrorText, kSentinel);
  EXPECT_EQ(LogBytes(), "");

  const std::vector<std::string> enums = Calls("RasEnumConnectionsA");
  // One call must do: the buffer has room for six records, on a 64-bit system 6 * 416 = 2496
  // bytes. Its first record carries the record size, and zero=1 says that everything after those
  // four bytes was cleared.
  ASSERT_EQ(enums.size(), 1u);
  EXPECT_EQ(enums[0], "RasEnumConnectionsA size=" + std::to_string(6 * kConnRecordSize) +
                          " dwSize=" + std::to_string(kConnRecordSize) + " zero=1");
  for (const std::string& call : Calls("RasGetConnectStatusA")) {
    EXPECT_TRUE(EndsWith(call, " dwSize=160")) << call;
  }

  // The library was loaded to look for the line, so the hang-up still has to unload it, though it
  // has nothing to hang up.
  EXPECT_EQ(fnHangUp(), 0);
  EXPECT_TRUE(Calls("RasHangUpA").empty());
  EXPECT_EQ(Journal().back(), "unload");
}

// The connected state stands alone, last and first, so neither stopping at the first record nor
// looking only at the last one would pass.
INSTANTIATE_TEST_SUITE_P(States, ConnectedLineTest, ::testing::Values("8192", "5,8192", "8192,5"));

// Every way of seeing no connected line leads to a dial.
struct NoLineCase {
  const char* name;
  // An empty string selects the variant that exports everything.
  const char* missing;  // function the library lacks
  const char* control;
};
void PrintTo(const NoLineCase& c, std::ostream* os) { *os << c.name; }

class NoConnectedLineTest : public DialUpTest, public ::testing::WithParamInterface<NoLineCase> {};

TEST_P(NoConnectedLineTest, Dials) {
  // Replaces the full variant that SetUp put in place, which is possible only while the library is
  // not loaded.
  PlaceFake(GetParam().missing);
  Control(GetParam().control);
  EXPECT_EQ(Dial(), 0);
  EXPECT_EQ(Calls("RasDialA").size(), 1u);
  EXPECT_NE(g_state.RasConnection, nullptr);
  // A failed or impossible search for a line is not an error to the caller: the sentinel survives
  // and nothing is logged.
  EXPECT_STREQ(g_state.ErrorText, kSentinel);
  EXPECT_EQ(LogBytes(), "");
}

// State 8193 is one above the connected state, so the comparison must be for equality. The last
// four cases do have a connected line, but the search cannot see it, and the dial must go ahead
// regardless.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoConnectedLineTest,
    ::testing::Values(NoLineCase{"none", "", ""}, NoLineCase{"not_connected", "", "up=5,8193"},
                      NoLineCase{"enum_fails", "", "up=8192\nenum_result=610"},
                      NoLineCase{"status_fails", "", "up=8192\nstatus_result=6"},
                      NoLineCase{"no_enum_function", "RasEnumConnectionsA", "up=8192"},
                      NoLineCase{"no_status_function", "RasGetConnectStatusA", "up=8192"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialUpTest, AnEnumerationReportingMoreThanItsBufferHoldsIsReadOnlyToItsEnd) {
  // The fake writes one record but claims nine. The buffer holds six, so six status queries are
  // expected: the first finds state 5, the other five carry null handles from the cleared records
  // and fail. A loop trusting the count would read past the buffer.
  Control("up=5\nenum_count=9");
  EXPECT_EQ(Dial(), 0);
  EXPECT_EQ(Calls("RasGetConnectStatusA").size(), 6u);
  EXPECT_EQ(Calls("RasDialA").size(), 1u);
}

struct BookCase {
  const char* name;
  const char* book;
  // The book argument as the fake prints it: bracketed text, or the word null for a null pointer.
  const char* journal;
};
void PrintTo(const BookCase& c, std::ostream* os) { *os << c.name; }

class DialRecordTest : public DialUpTest, public ::testing::WithParamInterface<BookCase> {};

TEST_P(DialRecordTest, CarriesTheCallersTextsAndNothingElse) {
  EXPECT_EQ(Dial("Office line", "bob", "s3cret pw", GetParam().book, "CORP"), 0);
  // The whole line is compared, so a change to any field shows up. rest_zero=1 requires zeros
  // after each text up to the end of its field and in the record's tail, which rules out stray
  // memory contents.
  EXPECT_EQ(Calls("RasDialA"),
            std::vector<std::string>{std::string("RasDialA ext=null book=") + GetParam().journal +
                                     " dwSize=1052 entry=[Office line] phone=[] callback=[]"
                                     " user=[bob] password=[s3cret pw] domain=[CORP]"
                                     " rest_zero=1 kind=0 notifier=null out=set"});
}

// An empty path must reach RasDialA as a null pointer, not as an empty string.
INSTANTIATE_TEST_SUITE_P(Books, DialRecordTest,
                         ::testing::Values(BookCase{"given", "C:\\pb\\my.pbk", "[C:\\pb\\my.pbk]"},
                                           BookCase{"empty", "", "null"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The record's fields hold 256 characters (15 for the domain): a text that
// fits is dialled whole, a longer one is refused, never cut.
struct FieldCase {
  // The wording used in the error message; the field member below is the label in the fake's
  // journal.
  const char* name;
  // Index into the argument list of fnDialUp. Index 3, the phone-book path, is absent because it
  // is passed as a pointer and not copied into the record.
  int argument;  // 0 entry, 1 user, 2 password, 4 domain
  const char* field;
  int limit;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class TextLimitTest : public DialUpTest, public ::testing::WithParamInterface<FieldCase> {
 protected:
  int DialWith(const std::string& text) {
    const char* args[5] = {"Office", "bob", "pw", "", "CORP"};
    // The pointer borrows from text, which outlives the call below.
    args[GetParam().argument] = text.c_str();
    return fnDialUp(args[0], args[1], args[2], args[3], args[4]);
  }
};

TEST_P(TextLimitTest, ALongerTextIsRefusedAndTheLongestFittingOneDialled) {
  const FieldCase& c = GetParam();
  // One character over the limit is the smallest text that must fail, for example 16 for the
  // domain.
  EXPECT_EQ(DialWith(std::string(c.limit + 1, 'q')), -1);
  const std::string message = std::string("[S5103]:Dial-up error : ") + c.name +
                              " is longer than " + std::to_string(c.limit) + " characters\n";
  EXPECT_EQ(g_state.ErrorText, message);
  ExpectOnlyLogEntry(message);
  EXPECT_TRUE(Calls("RasDialA").empty());

  const std::string longest(c.limit, 'k');
  EXPECT_EQ(DialWith(longest), 0);
  // The journal covers both attempts, so exactly one entry also confirms that the refused text was
  // not dialled.
  const std::vector<std::string> dials = Calls("RasDialA");
  ASSERT_EQ(dials.size(), 1u);
  // The brackets and the spaces around them pin both ends of the text, so a cut or overrun value
  // does not match.
  EXPECT_NE(dials[0].find(std::string(" ") + c.field + "=[" + longest + "] "), std::string::npos)
      << dials[0];
  EXPECT_NE(dials[0].find("rest_zero=1"), std::string::npos);
}

// Each limit is the field size less one byte for the terminating NUL: 257 - 1 = 256, and 16 - 1 =
// 15 for the domain.
INSTANTIATE_TEST_SUITE_P(Fields, TextLimitTest,
                         ::testing::Values(FieldCase{"entry name", 0, "entry", 256},
                                           FieldCase{"user name", 1, "user", 256},
                                           FieldCase{"password", 2, "password", 256},
                                           FieldCase{"domain", 4, "domain", 15}),
                         [](const auto& info) { return std::string(info.param.field); });

// The pair holds the index of the argument to replace with null and the words the message uses for
// it.
class MissingTextTest : public DialUpTest,
                        public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(MissingTextTest, IsRefused) {
  const char* args[5] = {"Office", "bob", "pw", "", "CORP"};
  args[GetParam().first] = nullptr;
  EXPECT_EQ(fnDialUp(args[0], args[1], args[2], args[3], args[4]), -1);
  const std::string message =
      std::string("[S5104]:Dial-up error : no ") + GetParam().second + " given\n";
  EXPECT_EQ(g_state.ErrorText, message);
  ExpectOnlyLogEntry(message);
  EXPECT_TRUE(Calls("RasDialA").empty());
}

// The phone-book path is included: an empty one is accepted, a null one is not.
INSTANTIATE_TEST_SUITE_P(Arguments, MissingTextTest,
                         ::testing::Values(std::pair{0, "entry name"}, std::pair{1, "user name"},
                                           std::pair{2, "password"},
                                           std::pair{3, "phone-book path"},
                                           std::pair{4, "domain"}));

TEST_F(DialUpTest, WithoutRasDialAFailsWithS5102AndKeepsTheLibraryUntilTheHangUp) {
  PlaceFake("RasDialA");
  EXPECT_EQ(Dial(), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_TRUE(StartsWith(text, "[S5102]:Dial-up error : ")) << text;
  EXPECT_TRUE(EndsWith(text, "\n")) << text;
  EXPECT_GT(text.size(), std::string("[S5102]:Dial-up error : \n").size());
  ExpectOnlyLogEntry(text);
  // The failed dial leaves the library loaded, and the caller's fnHangUp is what releases it.
  EXPECT_NE(g_state.RasLibrary, nullptr);
  EXPECT_EQ(Calls("unload").size(), 0u);

  EXPECT_EQ(fnHangUp(), 0);
  EXPECT_EQ(Journal().back(), "unload");
  EXPECT_TRUE(Calls("RasHangUpA").empty());
}

// A failed dial: the platform's text behind the S5101 prefix, logged as one
// line, and the half-made connection hung up.
struct FailedDialCase {
  const char* name;
  std::string control;
  // The exact ErrorText expected, prefix included and without a newline.
  std::string error_text;
  // Whether the failing dial itself must call RasHangUpA, which depends on the fake having handed
  // out a handle.
  bool hangs_up;
};
void PrintTo(const FailedDialCase& c, std::ostream* os) { *os << c.name; }

const std::string kDialFailedPrefix = "[S5101]:Dial-up error:";

class FailedDialTest : public DialUpTest, public ::testing::WithParamInterface<FailedDialCase> {};

TEST_P(FailedDialTest, ReportsThePlatformsTextAndLeavesNoConnection) {
  // Control rewrites the whole file, so the dial result and the case's own lines have to go in
  // together.
  Control("dial_result=676\n" + GetParam().control);
  EXPECT_EQ(Dial(), -1);
  EXPECT_EQ(g_state.ErrorText, GetParam().error_text);
  // The newline belongs to the log entry only; ErrorText ends with the platform's text.
  ExpectOnlyLogEntry(GetParam().error_text + "\n");
  EXPECT_EQ(Calls("RasGetErrorStringA"),
            std::vector<std::string>{"RasGetErrorStringA error=676 size=234"});
  EXPECT_EQ(Calls("RasHangUpA").size(), GetParam().hangs_up ? 1u : 0u);
  EXPECT_EQ(g_state.RasConnection, nullptr);
  EXPECT_NE(g_state.RasLibrary, nullptr);
  EXPECT_EQ(fnHangUp(), 0);
  // The count is unchanged: the dial already hung up and cleared the handle, so fnHangUp must not
  // hang it up twice.
  EXPECT_EQ(Calls("RasHangUpA").size(), GetParam().hangs_up ? 1u : 0u);
}

// The text buffer is 234 bytes, leaving 233 characters and a NUL, so 300 characters are cut to
// 233. The unterminated case fills all 234 bytes and must still end after 233. With no text
// written, the prefix must stand alone, with no leftover bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedDialTest,
    ::testing::Values(FailedDialCase{"half_made", "error_text=The line is busy.",
                                     kDialFailedPrefix + "The line is busy.", true},
                      FailedDialCase{"no_handle",
                                     "error_text=The line is busy.\ndial_sets_handle=0",
                                     kDialFailedPrefix + "The line is busy.", false},
                      FailedDialCase{"long_text", "error_text=" + std::string(300, 'x'),
                                     kDialFailedPrefix + std::string(233, 'x'), true},
                      FailedDialCase{"unterminated_text", "error_unterminated=1",
                                     kDialFailedPrefix + std::string(233, 'Z'), true},
                      FailedDialCase{"no_text", "error_result=87", kDialFailedPrefix, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the dial gives up before hanging up, so the half-made connection stays in g_state and
// fnHangUp has to end it.
TEST_F(DialUpTest, AFailedDialWithoutTheErrorTextFunctionKeepsItsHandleForTheHangUp) {
  PlaceFake("RasGetErrorStringA");
  Control("dial_result=676");
  EXPECT_EQ(Dial(), -1);
  EXPECT_STREQ(g_state.ErrorText, "[S5102]:Dial-up error!!\n");
  ExpectOnlyLogEntry("[S5102]:Dial-up error!!\n");
  EXPECT_NE(g_state.RasConnection, nullptr);
  EXPECT_TRUE(Calls("RasHangUpA").empty());

  EXPECT_EQ(fnHangUp(), 0);
  // The fake numbers connections from 1, so h=1 is the one this dial created.
  EXPECT_EQ(Calls("RasHangUpA"), std::vector<std::string>{"RasHangUpA h=1"});
  EXPECT_EQ(g_state.RasConnection, nullptr);
}

// The password reaches the record and nowhere else.
struct PasswordCase {
  const char* name;
  const char* missing;
  const char* control;
  int repeat;  // times the password text is repeated
  int result;
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordTest : public DialUpTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTest, NeverReachesTheLogOrTheStatusTexts) {
  const PasswordCase& c = GetParam();
  PlaceFake(c.missing);
  Control(c.control);
  std::string password;
  for (int i = 0; i < c.repeat; ++i) password += "Secr3t-pw";
  EXPECT_EQ(Dial("Office", "bob", password.c_str()), c.result);
  // Only the unrepeated password fits and is dialled. Finding it in the journal shows that the
  // searches below look for a text that was really in use.
  if (c.repeat == 1) {
    EXPECT_NE(ReadFileBytes("rasfake.log").find("Secr3t"), std::string::npos) << "not dialled";
  }
  // Searching for the first part of the password also catches a copy that was cut short.
  EXPECT_EQ(std::string(g_state.ErrorText).find("Secr3t"), std::string::npos);
  EXPECT_EQ(std::string(g_state.MessageText).find("Secr3t"), std::string::npos);
  EXPECT_EQ(LogBytes().find("Secr3t"), std::string::npos);
}

// The password has 9 characters, and 29 * 9 = 261 exceeds the limit of 256, so the last case takes
// the refusal path, whose message must not quote the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTest,
    ::testing::Values(PasswordCase{"dialled", "", "", 1, 0},
                      PasswordCase{"dial_failed", "", "dial_result=691", 1, -1},
                      PasswordCase{"no_error_text", "RasGetErrorStringA", "dial_result=691", 1, -1},
                      PasswordCase{"too_long", "", "", 29, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plk::test
