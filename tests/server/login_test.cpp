// The login exchange and the users file.
#include <string>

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

}  // namespace
}  // namespace plk::test
