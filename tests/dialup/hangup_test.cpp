// fnHangUp: hanging up what fnDialUp dialled, waiting for it to go, and
// always releasing the remote-access library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialup/fake_ras.h"

namespace plk::test {
namespace {

// The journal lines after the first one that begins with the given text.
std::vector<std::string> After(const std::vector<std::string>& journal, const std::string& mark) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].compare(0, mark.size(), mark) == 0) {
      return {journal.begin() + static_cast<long>(i) + 1, journal.end()};
    }
  }
  // A missing mark gives an empty list, which fails the comparisons in the tests below instead of
  // passing unnoticed.
  return {};
}

TEST_F(DialUpTest, WithoutADialUpNothingHappens) {
  EXPECT_EQ(fnHangUp(), 0);
  EXPECT_EQ(fnHangUp(), 0);
  // Without a dial the library is not even loaded, so there is no "load" line.
  EXPECT_TRUE(Journal().empty());
  EXPECT_STREQ(g_state.ErrorText, kSentinel);
}

TEST_F(DialUpTest, HangsUpTheDialledLineWaitsForItAndReleasesTheLibrary) {
  ASSERT_EQ(Dial(), 0);
  EXPECT_EQ(fnHangUp(), 0);
  // The order matters: the status query must follow the hang-up, and the library must stay loaded
  // until the query is answered. With no linger set, the first query already reports the
  // connection gone.
  EXPECT_EQ(After(Journal(), "RasDialA"),
            (std::vector<std::string>{"RasHangUpA h=1", "RasGetConnectStatusA h=1 dwSize=160",
                                      "unload"}));
  EXPECT_EQ(g_state.RasLibrary, nullptr);
  EXPECT_EQ(g_state.RasConnection, nullptr);
  EXPECT_STREQ(g_state.ErrorText, kSentinel);
  EXPECT_EQ(LogBytes(), "");
  // The fake drops a hung-up connection only when a status query finds it finished, so an empty
  // file also confirms the wait.
  EXPECT_EQ(ReadFileBytes("rasfake.conns"), "") << "the line must be gone";

  const std::size_t events = Journal().size();
  EXPECT_EQ(fnHangUp(), 0);
  // The second call finds neither handle nor library and adds no event.
  EXPECT_EQ(Journal().size(), events);
}

// Status queries after the hang-up: until the connection is gone, at most 200.
class HangUpWaitTest : public DialUpTest,
                       public ::testing::WithParamInterface<std::pair<int, std::size_t>> {};

TEST_P(HangUpWaitTest, StopsWhenTheConnectionIsGoneOrAfter200Queries) {
  Control("hangup_linger=" + std::to_string(GetParam().first));
  ASSERT_EQ(Dial(), 0);
  EXPECT_EQ(fnHangUp(), 0);
  const std::vector<std::string> after = After(Journal(), "RasHangUpA");
  // One more than the number of queries, for the closing "unload".
  ASSERT_EQ(after.size(), GetParam().second + 1);
  for (std::size_t i = 0; i < GetParam().second; ++i) {
    EXPECT_EQ(after[i], "RasGetConnectStatusA h=1 dwSize=160");
  }
  EXPECT_EQ(after.back(), "unload");
}

// A linger of 3 means three answered queries and a fourth that finds the connection gone. With -1
// it never goes, so only the cap ends the wait, and the hang-up still returns 0.
INSTANTIATE_TEST_SUITE_P(Lingers, HangUpWaitTest,
                         ::testing::Values(std::pair{0, std::size_t{1}},
                                           std::pair{3, std::size_t{4}},
                                           std::pair{-1, std::size_t{kHangUpStatusQueries}}));

TEST_F(DialUpTest, WithoutTheStatusFunctionTheHangUpDoesNotWait) {
  PlaceFake("RasGetConnectStatusA");
  ASSERT_EQ(Dial(), 0);
  EXPECT_EQ(fnHangUp(), 0);
  // With no way to ask for the state, the hang-up goes straight on to unload and still counts as a
  // success.
  EXPECT_EQ(After(Journal(), "RasDialA"), (std::vector<std::string>{"RasHangUpA h=1", "unload"}));
}

// A hang-up that cannot be made still releases everything.
struct FailedHangUpCase {
  const char* name;
  const char* missing;
  const char* control;
  const char* error_text;
};
void PrintTo(const FailedHangUpCase& c, std::ostream* os) { *os << c.name; }

class FailedHangUpTest : public DialUpTest,
                         public ::testing::WithParamInterface<FailedHangUpCase> {};

TEST_P(FailedHangUpTest, FailsButReleasesTheLibraryAndForgetsTheLine) {
  PlaceFake(GetParam().missing);
  Control(GetParam().control);
  // The faults concern only the hang-up, so the dial has to succeed first.
  ASSERT_EQ(Dial(), 0);
  EXPECT_EQ(fnHangUp(), -1);
  EXPECT_STREQ(g_state.ErrorText, GetParam().error_text);
  // Unlike a failed dial, a failed hang-up writes no log entry.
  EXPECT_EQ(LogBytes(), "");
  EXPECT_EQ(g_state.RasLibrary, nullptr);
  EXPECT_EQ(g_state.RasConnection, nullptr);
  EXPECT_EQ(Journal().back(), "unload");
  // There is nothing to wait for when the hang-up was not accepted, so no status query is made.
  EXPECT_TRUE(Calls("RasGetConnectStatusA h=1").empty());

  // Both pointers were cleared despite the failure, so a repeated call has nothing to do and
  // succeeds.
  EXPECT_EQ(fnHangUp(), 0);
}

// A missing function returns -1 but leaves ErrorText as it was; only a refusal by the platform
// sets a text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedHangUpTest,
    ::testing::Values(FailedHangUpCase{"no_function", "RasHangUpA", "", kSentinel},
                      FailedHangUpCase{"refused", "", "hangup_result=668", "Hang up error!!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialUpTest, ASecondDialFindsTheLineUpAndItsHangUpLeavesTheLineAlone) {
  ASSERT_EQ(Dial(), 0);
  EXPECT_EQ(Dial(), 0);
  EXPECT_EQ(Calls("RasDialA").size(), 1u);
  // The second dial takes the line as one already up and forgets the handle of the first, which is
  // why the hang-up below does not end it.
  EXPECT_EQ(g_state.RasConnection, nullptr);

  EXPECT_EQ(fnHangUp(), 0);
  EXPECT_TRUE(Calls("RasHangUpA").empty());
  // The fields are id, state, live and linger: connection 1 is still connected and was not hung
  // up.
  EXPECT_EQ(ReadFileBytes("rasfake.conns"), "1 8192 1 0\n");
  // One load, and no reference left behind by the second dial.
  EXPECT_EQ(Calls("load").size(), 1u);
  EXPECT_EQ(Journal().back(), "unload");
}

TEST_F(DialUpTest, EachDialLooksTheFunctionsUpAgain) {
  ASSERT_EQ(Dial(), 0);
  ASSERT_EQ(fnHangUp(), 0);
  // Swapping is possible only after the hang-up has unloaded the library. A function pointer kept
  // from the first dial would now point into the unloaded copy.
  PlaceFake("RasDialA");
  EXPECT_EQ(Dial(), -1);
  EXPECT_TRUE(StartsWith(g_state.ErrorText, "[S5102]:Dial-up error : ")) << g_state.ErrorText;
  // The single entry comes from the first dial.
  EXPECT_EQ(Calls("RasDialA").size(), 1u);
}

}  // namespace
}  // namespace plk::test
