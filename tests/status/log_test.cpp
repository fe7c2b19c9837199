// The activity log and the two stamp forms.
#include "status/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "support/test_dir.h"

namespace plk {
namespace {

struct StampCase {
  platform::LocalTime time;
  const char* display;
  const char* compact;
};

// The year is reduced to two digits, so 1999 gives "99" and 2000 gives "00". Only the compact form
// carries milliseconds, padded to three digits: 6 becomes "006" and 45 becomes "045".
TEST(Stamp, BothFormsAreZeroPadded) {
  const StampCase cases[] = {
      {{2000, 1, 2, 3, 4, 5, 6}, "00/01/02 03:04:05", "000102030405006"},
      {{2003, 7, 3, 9, 5, 7, 45}, "03/07/03 09:05:07", "030703090507045"},
      {{2026, 12, 31, 23, 59, 59, 999}, "26/12/31 23:59:59", "261231235959999"},
      {{1999, 10, 11, 0, 0, 0, 0}, "99/10/11 00:00:00", "991011000000000"},
  };
  for (const StampCase& c : cases) {
    char buf[kStampTextSize];
    FormatStamp(buf, c.time, true);
    EXPECT_STREQ(buf, c.display);
    FormatStamp(buf, c.time, false);
    EXPECT_STREQ(buf, c.compact);
  }
}

TEST(Stamp, MakeStampFillsStampTextFromTheClock) {
  char* r = MakeStamp(g_state.StampText, 1);
  EXPECT_EQ(r, g_state.StampText);
  // Copied at once, because the second MakeStamp call below writes into the same StampText buffer.
  std::string d = r;
  ASSERT_EQ(d.size(), 17u);
  EXPECT_EQ(d[2], '/');
  EXPECT_EQ(d[5], '/');
  EXPECT_EQ(d[8], ' ');
  EXPECT_EQ(d[11], ':');
  std::string c = MakeStamp(g_state.StampText, 0);
  ASSERT_EQ(c.size(), 15u);
  for (char ch : c) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << c;
  // Only the year is compared, since the clock moves on between the two calls and the finer fields
  // may differ.
  EXPECT_EQ(c.substr(0, 2), d.substr(0, 2));
}

class LogTest : public test::TempDirTest {};

// Makes log contents comparable although the clock differs from run to run. A stamp is recognised
// by its separators alone; the digits are not looked at.
std::string StripStamps(const std::string& bytes) {
  // An entry is "YY/MM/DD HH:MM:SS " + message; replace each stamp with "S".
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The length test comes first, so that no index below reaches past the end. 18 is the 17
    // characters of the stamp and the blank behind it.
    if (i + 18 <= bytes.size() && bytes[i + 2] == '/' && bytes[i + 5] == '/' &&
        bytes[i + 8] == ' ' && bytes[i + 11] == ':' && bytes[i + 14] == ':' &&
        bytes[i + 17] == ' ') {
      out += "S ";
      i += 18;
    } else {
      out += bytes[i++];
    }
  }
  return out;
}

TEST_F(LogTest, NothingIsWrittenWithoutALog) { EXPECT_EQ(WriteLog("x\n"), -1); }

TEST_F(LogTest, NewFileGetsOneEntryPerCallWithCrLf) {
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  EXPECT_GT(g_state.LogFile, 0);
  EXPECT_EQ(WriteLog("a\n"), 0);
  std::string bytes = test::ReadFileBytes(dir_ / "activity.log");
  // 17 characters of stamp, a blank, the letter, CR and LF make 21.
  ASSERT_EQ(bytes.size(), 21u);
  EXPECT_EQ(bytes.substr(17), " a\r\n");
  // A log created without write permission for its owner could not be opened for appending the
  // next time.
  auto perms = std::filesystem::status(dir_ / "activity.log").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
}

// Each LF gains a CR even where one already stands before it, so "lines\r\n" is stored as
// "lines\r\r\n". The first message has no line feed and is given one, which keeps the two entries
// apart.
TEST_F(LogTest, EntriesAreAppendedAndOnlyLfIsTranslated) {
  test::WriteFileBytes(dir_ / "old.log", "old line\r\n");
  ASSERT_EQ(fnLogFileDesc("old.log"), 0);
  WriteLog("open end");
  WriteLog("two\nlines\r\n");
  EXPECT_EQ(StripStamps(test::ReadFileBytes(dir_ / "old.log")),
            "old line\r\nS open end\r\nS two\r\nlines\r\r\n");
}

// A message without a final line feed still ends its line; the text handed
// in is not changed.
TEST_F(LogTest, AnEntryWithoutALineFeedStillEndsItsLine) {
  ASSERT_EQ(fnLogFileDesc("open.log"), 0);
  const char message[] = "[S1010]:open up.bin file error:No such file or directory";
  WriteLog(message);
  WriteLog("next\n");
  EXPECT_EQ(StripStamps(test::ReadFileBytes(dir_ / "open.log")),
            std::string("S ") + message + "\r\nS next\r\n");
  EXPECT_STREQ(message, "[S1010]:open up.bin file error:No such file or directory");
}

// The parameter is the tail of an overlong message: a line feed, nothing, or more letters. All
// three must be cut to the same stored bytes.
class LongMessageTest : public LogTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LongMessageTest, IsCutNotDroppedAndEndsItsLine) {
  ASSERT_EQ(fnLogFileDesc("long.log"), 0);
  const std::string message = std::string(1000, 'm') + GetParam();
  WriteLog(message.c_str());
  WriteLog("next\n");
  std::string bytes = test::ReadFileBytes(dir_ / "long.log");
  // 299 characters of entry, its last one the line feed, stored as CR LF.
  ASSERT_EQ(bytes.size(), 300u + 18u + 6u);
  // After the 18 characters of stamp and blank, 280 letters and the line feed fill the 299
  // characters.
  EXPECT_EQ(bytes.substr(17, 3), " mm");
  EXPECT_EQ(bytes.substr(296, 4), "mm\r\n");
  EXPECT_EQ(StripStamps(bytes.substr(300)), "S next\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, LongMessageTest, ::testing::Values("\n", "", "mmm"));

// An entry that just fits without its line feed has no room for one: its
// last character gives way.
TEST_F(LogTest, AnEntryThatJustFitsGivesItsLastCharacterToTheLineFeed) {
  ASSERT_EQ(fnLogFileDesc("fit.log"), 0);
  WriteLog(std::string(281, 'f').c_str());  // 18 + 281 = 299 characters
  WriteLog(std::string(280, 'g').c_str());  // 298: room for the line feed
  const std::string bytes = test::ReadFileBytes(dir_ / "fit.log");
  // Both entries take 300 bytes by different ways: the first loses one of its 281 letters to the
  // line feed, the second keeps all 280.
  ASSERT_EQ(bytes.size(), 300u + 300u);
  EXPECT_EQ(bytes.substr(296, 4), "ff\r\n");
  EXPECT_EQ(bytes.substr(300 + 18, 280), std::string(280, 'g'));
  EXPECT_EQ(bytes.substr(598), "\r\n");
}

TEST_F(LogTest, AFailedOpenStopsLoggingAndClosesTheOldLog) {
  ASSERT_EQ(fnLogFileDesc("first.log"), 0);
  // Kept because the failed open below sets LogFile to 0, the value that stands for no log.
  const int old_fd = g_state.LogFile;
  EXPECT_EQ(fnLogFileDesc((dir_ / "missing" / "x.log").string().c_str()), -1);
  EXPECT_EQ(g_state.LogFile, 0);
  EXPECT_EQ(WriteLog("dropped\n"), -1);
  EXPECT_EQ(test::ReadFileBytes(dir_ / "first.log"), "");
  // The earlier descriptor was released, not leaked.
  EXPECT_LT(platform::WriteFile(old_fd, "x", 1), 0);
  EXPECT_EQ(fnLogFileDesc(nullptr), -1);
}

// Each entry goes to the log that is current when it is written; opening the second leaves the
// first file's contents alone.
TEST_F(LogTest, ASecondLogReplacesTheFirst) {
  ASSERT_EQ(fnLogFileDesc("one.log"), 0);
  WriteLog("1\n");
  ASSERT_EQ(fnLogFileDesc("two.log"), 0);
  WriteLog("2\n");
  EXPECT_EQ(StripStamps(test::ReadFileBytes(dir_ / "one.log")), "S 1\r\n");
  EXPECT_EQ(StripStamps(test::ReadFileBytes(dir_ / "two.log")), "S 2\r\n");
}

TEST_F(LogTest, AFailedWriteIsReportedOnStderrAndLoggingGoesOn) {
  test::WriteFileBytes(dir_ / "ro.log", "");
  // A valid descriptor that refuses writes. It is put into LogFile directly, as fnLogFileDesc
  // would open the file for writing.
  const int read_only = platform::OpenFile("ro.log", platform::kOpenRead | platform::kOpenText);
  ASSERT_GT(read_only, 0);
  g_state.LogFile = read_only;
  ::testing::internal::CaptureStderr();
  // The lost entry still returns 0; -1 is seen in these tests only when there is no log at all.
  EXPECT_EQ(WriteLog("lost\n"), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("write error\n: ", 0), 0u) << err;
  EXPECT_EQ(g_state.LogFile, read_only);
}

}  // namespace
}  // namespace plk
