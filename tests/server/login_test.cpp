// The login exchange and the users file.
#include <chrono>
#include <iterator>
#include <string>
#include <utility>

#include "plinkard-server/throttle.h"
#include "server/server_test.h"

namespace plk::test {
namespace {

class LoginTest : public ServerTest {};

struct LoginCase {
  const char* user;
  const char* password;
  bool accepted;
};

// Only a listed user with its own password gets RIGHTX; a refusal is an
// 8-byte ERRPKT, is logged without the password tried, and ends the
// connection.
TEST_F(LoginTest, OnlyListedUsersWithTheirPasswordGetIn) {
  StartServer();
  const LoginCase cases[] = {
      {"alice", "secret", true},
      {"bob", "pw", true},
      {"fifteen_chars_u", "ten_chars!", true},  // both fields full
      {"alice", "Secret", false},
      {"alice", "secret1", false},
      {"alice", "", false},
      {"bob", "secret", false},  // another user's password
      {"nobody", "secret", false},
      {"", "", false},
      {"alic", "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    RawClient client(Port());
    ASSERT_TRUE(client.Connected());
    const Bytes answer = client.LogIn(c.user, c.password);
    if (c.accepted) {
      EXPECT_EQ(answer, TokenBytes("RIGHTX"));
    } else {
      EXPECT_EQ(answer, TokenBytes("ERRPKT"));
      EXPECT_TRUE(client.ClosedWithin(kTestWaitMs));
      EXPECT_TRUE(LogSays(std::string("login refused for user \"") + c.user + "\""));
    }
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("Secret"), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos);
}

// The library's login against the server: accepted, and refused as a wrong
// password (-9).
TEST_F(LoginTest, TheLibraryLogsInAndIsRefusedAsAHostSeesIt) {
  StartServer();
  EXPECT_EQ(LibLogIn("alice", "secret"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(LibLogIn("alice", "wrong"), -9);
  EXPECT_STREQ(g_state.ErrorText, "[S0011]:UserId/Password Error \n");
  fnCloseSocket();
}

// Anything but a login request first is refused and ends the connection.
TEST_F(LoginTest, ARequestBeforeTheLoginIsRefused) {
  StartServer();
  RawClient client(Port());
  ASSERT_TRUE(client.Send(PutRequest("0101000000") + Bytes(15, ' ')));
  EXPECT_EQ(client.Read(8), TokenBytes("ERRPKT"));
  EXPECT_TRUE(client.ClosedWithin(kTestWaitMs));
}

struct UsersCase {
  const char* name;
  const char* text;
  const char* error;  // part of the refusal
};

// A users file that could not be meant as written stops the start, naming
// the line.
TEST_F(LoginTest, ABadUsersFileStopsTheStart) {
  const UsersCase cases[] = {
      {"no_colon", "alice:secret\nbob\n", "line 2: expected user:password"},
      {"long_password", "alice:elevenchars\n", "line 1: a password is at most 10 bytes"},
      {"trailing_blank", "alice:pw \n", "does not end in a blank"},
      {"long_user", "sixteen_chars_us:pw\n", "line 1: a user id is"},
      {"slash_in_user", "a/b:pw\n", "a user id is"},
      {"dot_user", "..:pw\n", "a user id is"},
      {"blank_in_user", "a b:pw\n", "a user id is"},
      {"twice", "alice:a\nalice:b\n", "line 2: user alice is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUsers(c.text);
    server::Server server;
    std::string error;
    EXPECT_FALSE(server.Start(BaseConfig(), &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The file holds passwords as they are: one that others may read is
// refused.
TEST_F(LoginTest, AUsersFileOthersCanReadIsRefused) {
  std::filesystem::permissions(dir_ / "users", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  server::Server server;
  std::string error;
  EXPECT_FALSE(server.Start(BaseConfig(), &error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
}

// Milliseconds from a login request sent to its answer, and the answer.
std::pair<long long, Bytes> TimedLogIn(std::uint16_t port, const char* from, const char* password) {
  RawClient c(port, from);
  const auto start = std::chrono::steady_clock::now();
  const Bytes answer = c.LogIn("alice", password);
  return {ElapsedMs(start), answer};
}

// Wrong passwords from one address are answered ever later; the right one
// from that address, and a first wrong one from another, at once.
TEST_F(LoginTest, RepeatedWrongLoginsFromOneAddressAreAnsweredEverLater) {
  server::Config config = BaseConfig();
  config.login_delay_ms = 1500;
  config.login_delay_max_ms = 3000;
  StartServer(config);
  const std::uint16_t port = Port();
  EXPECT_EQ(TimedLogIn(port, "127.0.0.1", "wrong").second, TokenBytes("ERRPKT"));
  const auto second = TimedLogIn(port, "127.0.0.1", "wrong");
  EXPECT_EQ(second.second, TokenBytes("ERRPKT"));
  EXPECT_GE(second.first, 1500);
  const auto third = TimedLogIn(port, "127.0.0.1", "wrong");
  EXPECT_EQ(third.second, TokenBytes("ERRPKT"));
  EXPECT_GE(third.first, 3000);
  EXPECT_TRUE(LogSays("failure 3 from 127.0.0.1, answered after 3000 ms"));

  const auto right = TimedLogIn(port, "127.0.0.1", "secret");
  EXPECT_EQ(right.second, TokenBytes("RIGHTX"));
  EXPECT_LT(right.first, 1500);
  const auto elsewhere = TimedLogIn(port, "127.0.0.2", "wrong");
  EXPECT_EQ(elsewhere.second, TokenBytes("ERRPKT"));
  EXPECT_LT(elsewhere.first, 1500);
  EXPECT_EQ(Log().find("from 127.0.0.2, answered after"), std::string::npos);
}

// The delays double from the second failure on, stop at their bound, and
// start again once an address has been quiet long enough; the table of
// addresses stays within its bound however many there are.
TEST(LoginThrottleTest, DelaysGrowToTheirBoundAndAreForgotten) {
  server::LoginThrottle throttle(100, 1000);
  const int expected[] = {0, 100, 200, 400, 800, 1000, 1000, 1000};
  int failures = 0;
  long long now = 1000;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(throttle.Failed("10.0.0.1", now++, &failures), expected[i]) << i;
    EXPECT_EQ(failures, static_cast<int>(i + 1));
  }
  EXPECT_EQ(throttle.Failed("10.0.0.2", now, &failures), 0);
  now += server::LoginThrottle::kForgetMs;
  EXPECT_EQ(throttle.Failed("10.0.0.1", now, &failures), 0);
  for (std::size_t i = 0; i < 2 * server::LoginThrottle::kMaxAddresses; ++i) {
    throttle.Failed("10.1." + std::to_string(i), ++now, &failures);
  }
  // The oldest are forgotten, the newest still known.
  EXPECT_EQ(throttle.Failed("10.1.0", now, &failures), 0);
  const std::string newest = "10.1." + std::to_string(2 * server::LoginThrottle::kMaxAddresses - 1);
  EXPECT_EQ(throttle.Failed(newest, ++now, &failures), 100);
}

// A flood of addresses that fail once each, more than the table holds,
// cannot reset an address that has earned the longest delay.
TEST(LoginThrottleTest, ChurnOfOtherAddressesKeepsTheWorstOffenders) {
  server::LoginThrottle throttle(250, 4000);
  int failures = 0;
  long long now = 1000;
  for (int i = 0; i < 8; ++i) throttle.Failed("10.9.9.9", now++, &failures);
  for (std::size_t i = 0; i < server::LoginThrottle::kMaxAddresses + 1000; ++i) {
    throttle.Failed("10.2." + std::to_string(i), ++now, &failures);
  }
  EXPECT_EQ(throttle.Failed("10.9.9.9", ++now, &failures), 4000);
  EXPECT_EQ(failures, 9);
}

}  // namespace
}  // namespace plk::test
