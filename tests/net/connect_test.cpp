// ConnectAndLogin against the fake server on 127.0.0.1: the login request on
// the wire, every row of the failure table, and what stays behind; and
// fnCloseSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/socket_io.h"
#include "platform/sockets.h"
#include "plinkard.h"
#include "support/net_test.h"

namespace plk::test {
namespace {

using platform::SocketCall;

class ConnectTest : public NetTest {};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t UnusedPort() {
  // The socket library must be running before the probe is made. Port 0 lets the system pick a
  // free port, and the probe closes its listener when it goes out of scope, so a connect to the
  // returned number is refused.
  StartSocketsForTests();
  platform::Socket probe(platform::ListenIPv4("127.0.0.1", 0, 1));
  return static_cast<std::uint16_t>(platform::LocalPort(probe.Get()));
}

TEST_F(ConnectTest, LoginSucceedsAndLeavesTheConnectionOpen) {
  FakeServer server(Login());
  ASSERT_TRUE(server.Listening());
  MarkErrorText();
  EXPECT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_STREQ(g_state.ErrorText, "connect to 127.0.0.1 success\n");
  EXPECT_NE(g_state.WinsockStarted, 0);
  EXPECT_TRUE(g_state.Connection.Open);
  EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("user", "secret"));
}

// The connection sends its short messages at once, without waiting for an
// acknowledgement of what went before (TCP_NODELAY); set before the login.
TEST_F(ConnectTest, TheConnectionSendsSmallWritesAtOnce) {
  FakeServer server(Login());
  ASSERT_TRUE(server.Listening());
  ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
  EXPECT_EQ(platform::NoDelay(g_state.Connection.Socket), 1);
  platform::Socket plain(platform::CreateStreamSocket());
  EXPECT_EQ(platform::NoDelay(plain.Get()), 0);  // what the option changes
}

TEST_F(ConnectTest, LoginRequestFieldsAreBlankPaddedAndCut) {
  struct Case {
    const char* user;
    const char* password;
    const char* user_field;
    const char* password_field;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNO", "0123456789", "ABCDEFGHIJKLMNO", "0123456789"},  // full fields
      {"", "", "", ""},                                                    // all blanks
      {"u", "p", "u", "p"},
      // A longer password is cut to its field.
      {"user", "0123456789ABCDEF", "user", "0123456789"},
      {"\xC4\xD6\xDC", "\xE9;= x", "\xC4\xD6\xDC", "\xE9;= x"},  // bytes go out unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    FakeServer server(Login());
    ASSERT_EQ(ConnectAndLogin(c.user, c.password, "127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(server.WaitReceived(0, 33, kTestWaitMs));
    EXPECT_EQ(server.Connection(0).received, LoginRequestBytes(c.user_field, c.password_field));
    fnCloseSocket();
  }
}

// Cut to its field, a longer user id would log in as the user that its
// first 15 characters name: refused before anything is made or sent.
TEST_F(ConnectTest, AUserIdLongerThanItsFieldIsRefused) {
  FakeServer server(Login());
  ASSERT_TRUE(server.Listening());
  EXPECT_EQ(ConnectAndLogin("ABCDEFGHIJKLMNOP", "pw", "127.0.0.1", server.Port()), -1);
  EXPECT_STREQ(g_state.ErrorText, "[S0028]:user id longer than 15 characters : ABCDEFGHIJKLMNOP\n");
  EXPECT_FALSE(g_state.Connection.Open);
  EXPECT_EQ(server.Accepted(), 0u);
  // Fifteen is the field: sent whole.
  ASSERT_EQ(ConnectAndLogin("ABCDEFGHIJKLMNO", "pw", "127.0.0.1", server.Port()), 0);
  ASSERT_TRUE(server.WaitReceived(0, 33, kTestWaitMs));
  EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("ABCDEFGHIJKLMNO", "pw"));
}

TEST_F(ConnectTest, BytesAfterTheAnswerStayForTheTransfer) {
  FakeServer server(Login(TokenBytes("RIGHTX") + "\x8A\x8A"
                                                 "SVRRDY"));
  ASSERT_EQ(LogIn(server), 0);
  std::vector<unsigned char> rest(8);
  ASSERT_EQ(RecvWait(g_state.Connection, rest), 8);
  EXPECT_EQ(std::string(rest.begin(), rest.end()),
            "\x8A\x8A"
            "SVRRDY");
}

// Rows of the failure table that a server produces.
TEST_F(ConnectTest, ServerAnswersGiveTheirRows) {
  struct Case {
    const char* name;
    Conversation script;
    int result;
    int code;
    const char* text;
  };
  const std::string no_answer = "[S0010]:no correctly response from 127.0.0.1 server \n";
  const Case cases[] = {
      {"garbage", Login("garbage!"), -9, 1, "[S0011]:UserId/Password Error \n"},
      {"another token", Login(TokenBytes("ERRPKT")), -9, 1, "[S0011]:UserId/Password Error \n"},
      {"a near miss",
       Login("\x8A\x8B"
             "RIGHTX"),
       -9, 1, "[S0011]:UserId/Password Error \n"},
      {"lower case", Login(TokenBytes("rightx")), -9, 1, "[S0011]:UserId/Password Error \n"},
      {"3 bytes, then silence",
       {Expect(33),
        Reply("\x8A\x8A"
              "R"),
        Hold(20000)},
       -1,
       1,
       no_answer.c_str()},
      {"silence", {Expect(33), Hold(20000)}, -1, 1, no_answer.c_str()},
      {"3 bytes, then close",
       {Expect(33),
        Reply("\x8A\x8A"
              "R"),
        CloseConnection()},
       -21,
       1,
       "[S2103]:read socket failed \n"},
      {"close", {Expect(33), CloseConnection()}, -21, 1, "[S2103]:read socket failed \n"},
      {"reset", {Expect(33), ResetConnection()}, -21, ResetAsRead().code, ResetAsRead().text},
  };
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    MarkErrorText();
    EXPECT_EQ(LogIn(server), c.result);
    EXPECT_EQ(g_state.ErrorCode, c.code);
    EXPECT_STREQ(g_state.ErrorText, c.text);
    EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("user", "secret"));
    // The socket stays, for fnCloseSocket or the next attempt.
    EXPECT_TRUE(g_state.Connection.Open);
  }
}

TEST_F(ConnectTest, ARefusedConnectIsReportedAtOnce) {
  // The two numbers work together: a client that noticed the refusal only when its wait ran out
  // would need 30000 ms, so finishing in under 15000 shows that it was seen as an error.
  SetTimeoutForTest(Timeout::kConnect, 30000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", UnusedPort()), -1);
  EXPECT_LT(ElapsedMs(start), 15000) << "waited for the connect time-out";
  // Error codes are Winsock numbers, here 10061 for a refused connection, and the same number
  // appears in the text after the C.
  EXPECT_EQ(g_state.ErrorCode, 10061);
  EXPECT_STREQ(g_state.ErrorText,
               "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused.\n");
}

TEST_F(ConnectTest, AConnectWithoutAnswerTimesOut) {
  FakeServer::Options options;
  // The server listens but does not accept, and its queue is as short as it can be made, so a few
  // connections are enough to fill it.
  options.accept = false;
  options.backlog = 0;
  FakeServer server(Conversation{}, options);
  ASSERT_TRUE(server.Listening());
  // Once the queue is full, a further connect gets neither an acceptance nor a refusal. The
  // fillers must stay in scope until the login has returned, because closing them could free
  // places in the queue.
  std::vector<platform::Socket> fillers = FillBacklog("127.0.0.1", server.Port());
  ASSERT_FALSE(fillers.empty()) << "the listener's queue did not fill";
  SetTimeoutForTest(Timeout::kConnect, kShortWaitMs);
  EXPECT_EQ(LogIn(server), -1);
  // Running out of time is not a socket error, so the code is 0 and only the text tells what
  // happened.
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_STREQ(
      g_state.ErrorText,
      "[S0008]:connect to 127.0.0.1 server error : can't send data, write unavailable. \n");
}

TEST_F(ConnectTest, AnUnknownHostNameIsNotFound) {
  // A name with a leading dot is refused by the resolver without a query.
  EXPECT_EQ(ConnectAndLogin("user", "secret", ".nothing.invalid", 6600), -1);
  EXPECT_EQ(g_state.ErrorCode, 11001);
  EXPECT_STREQ(g_state.ErrorText, "[S0004]:this host name not found : .nothing.invalid\n");
  EXPECT_TRUE(g_state.Connection.Open);
}

TEST_F(ConnectTest, AMessageWithALongServerNameIsCutToTheTextBuffer) {
  const std::string name = "." + std::string(300, 'a');
  EXPECT_EQ(ConnectAndLogin("user", "secret", name.c_str(), 6600), -1);
  EXPECT_EQ(g_state.ErrorCode, 11001);
  const std::string text = g_state.ErrorText;
  // Uncut, the message would be 35 bytes of prefix, 301 of name and a line feed, 337 in all. It is
  // cut to 255 with the line feed kept: 35 + 219 + 1.
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(0, 36), "[S0004]:this host name not found : .");
  EXPECT_EQ(text.back(), '\n');
}

// Rows that the socket library reports and loopback cannot be made to
// produce: the fault is injected at the platform layer, with a working
// server behind it.
TEST_F(ConnectTest, SocketLibraryFailuresGiveTheirRows) {
  struct Case {
    SocketCall call;
    int number;
    int result;
    const char* text;
    bool socket_made;
  };
  const Case cases[] = {
      {SocketCall::kStartup, 10091, -1,
       "[S0001]:Startup Socket driver failed : [C10091]:Network subsystem is unavailable. \n",
       false},
      {SocketCall::kCreate, 10024, -1,
       "[S0002]:Open Socket failed : [C10024]:Too many open files. \n", false},
      {SocketCall::kSetBlocking, 10045, -1,
       "[S0003]:change socket to non-block mode failed : [C10045]:Operation not supported.\n",
       true},
      {SocketCall::kLookup, 11003, -1,
       "[S0005]:get 127.0.0.1 host name error : [C11003]:This is a nonrecoverable error. \n", true},
      {SocketCall::kLookup, 11004, -1,
       "[S0005]:get 127.0.0.1 host name error : [C11004]:Valid name, no data record of requested "
       "type.  \n",
       true},
      {SocketCall::kWaitWritable, 10022, -1,
       "[S0007]:Select socket failed : [C10022]:Invalid argument. \n", true},
      {SocketCall::kSend, 10054, -22,
       "[S0009]:Send data to 127.0.0.1 server error : [C10054]:Connection reset by peer. \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fresh();
    g_state.WinsockStarted = 0;
    FakeServer server(Login());
    platform::FailNextSocketCall(c.call, c.number);
    EXPECT_EQ(LogIn(server), c.result);
    EXPECT_EQ(g_state.ErrorCode, c.number);
    EXPECT_STREQ(g_state.ErrorText, c.text);
    EXPECT_EQ(g_state.Connection.Open, c.socket_made);
    EXPECT_EQ(g_state.WinsockStarted != 0, c.call != SocketCall::kStartup);
  }
}

TEST_F(ConnectTest, ALookupToTryAgainFallsBackToTheDottedAddress) {
  FakeServer server(Login());
  // 11002 asks for another try. The login does not repeat the lookup but reads the name as a
  // dotted address, which works for 127.0.0.1.
  platform::FailNextSocketCall(SocketCall::kLookup, 11002);
  EXPECT_EQ(LogIn(server), 0);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_STREQ(g_state.ErrorText, "connect to 127.0.0.1 success\n");
}

// A name that is neither resolved nor a dotted address is not taken as the
// broadcast address the failed conversion gives.
TEST_F(ConnectTest, ALookupToTryAgainOfANameThatIsNoAddressFails) {
  // The second name is a valid dotted address, but it converts to the same value that stands for a
  // failed conversion. Both names therefore fail alike, with the lookup's own error.
  for (const char* name : {"server.example", "255.255.255.255"}) {
    SCOPED_TRACE(name);
    platform::FailNextSocketCall(SocketCall::kLookup, 11002);
    EXPECT_EQ(ConnectAndLogin("user", "secret", name, 6600), -1);
    EXPECT_EQ(g_state.ErrorCode, 11002);
    EXPECT_EQ(g_state.ErrorText, std::string("[S0005]:get ") + name +
                                     " host name error : [C11002]:Nonauthoritative host not "
                                     "found. \n");
  }
}

TEST_F(ConnectTest, AnInterruptedConnectWaitIsWaitedAgain) {
  FakeServer server(Login());
  // 10004 is an interrupted call. It must lead to another wait and not to a failure, and the check
  // on the received bytes shows that the login request was still sent just once.
  platform::FailNextSocketCall(SocketCall::kWaitWritable, 10004);
  EXPECT_EQ(LogIn(server), 0);
  EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("user", "secret"));
}

TEST_F(ConnectTest, TheSocketLibraryIsStartedOnce) {
  FakeServer server(std::vector<Conversation>{Login(), Login()});
  // The mark is cleared so that the first login really starts the library; the fixture may already
  // have done so.
  g_state.WinsockStarted = 0;
  ASSERT_EQ(LogIn(server), 0);
  EXPECT_NE(g_state.WinsockStarted, 0);
  // A second start would fail now; the second login does not start again.
  platform::FailNextSocketCall(SocketCall::kStartup, 10091);
  // This succeeds only if the startup call is skipped, as the failure is armed for the next one
  // made.
  EXPECT_EQ(LogIn(server), 0);
  EXPECT_STREQ(g_state.ErrorText, "connect to 127.0.0.1 success\n");
}

TEST_F(ConnectTest, ANewLoginClosesTheConnectionLeftOpen) {
  // The conversations cover both ways a connection can be left open: the first after a rejected
  // login, the second after a successful one. Each following login must close it.
  FakeServer server(std::vector<Conversation>{Login("garbage!"), Login(), Login()});
  ASSERT_EQ(LogIn(server), -9);
  ASSERT_EQ(LogIn(server), 0);
  EXPECT_TRUE(server.WaitUntil(
      [](const std::vector<ConnectionRecord>& r) { return !r.empty() && r[0].client_closed; },
      kTestWaitMs));
  ASSERT_EQ(LogIn(server), 0);
  EXPECT_TRUE(server.WaitUntil(
      [](const std::vector<ConnectionRecord>& r) { return r.size() > 1 && r[1].client_closed; },
      kTestWaitMs));
}

// Once closed, the old handle is not ours: on POSIX its number goes to the
// next socket or file, which a second close would take from its owner.
TEST_F(ConnectTest, AClosedConnectionIsNeverClosedAgain) {
  FakeServer server(std::vector<Conversation>{Login(), Login()});
  ASSERT_EQ(LogIn(server), 0);
  ASSERT_EQ(fnCloseSocket(), 0);
  // This listener is opened right after the close, so on POSIX it may receive the number just
  // freed, which ConnectionSocket still holds. If login closed by that number without looking at
  // ConnectionOpen, it would close the bystander.
  platform::Socket bystander(platform::ListenIPv4("127.0.0.1", 0, 1));
  ASSERT_TRUE(bystander.Valid());
  const int port = platform::LocalPort(bystander.Get());
  ASSERT_EQ(LogIn(server), 0);
  // Reading the port again shows that the handle still refers to the same listener; a closed or
  // reused one would not give this port.
  EXPECT_EQ(platform::LocalPort(bystander.Get()), port);
  EXPECT_EQ(fnCloseSocket(), 0);
  EXPECT_EQ(platform::LocalPort(bystander.Get()), port);
  // The second close reports 10038, not a socket, and leaves the number alone.
  EXPECT_EQ(fnCloseSocket(), 10038);
  EXPECT_EQ(platform::LocalPort(bystander.Get()), port);
}

TEST_F(ConnectTest, NullTextsFail) {
  EXPECT_EQ(ConnectAndLogin(nullptr, "secret", "127.0.0.1", 6600), -1);
  EXPECT_EQ(ConnectAndLogin("user", nullptr, "127.0.0.1", 6600), -1);
  EXPECT_EQ(ConnectAndLogin("user", "secret", nullptr, 6600), -1);
  EXPECT_FALSE(g_state.Connection.Open);
}

class CloseTest : public NetTest {};

TEST_F(CloseTest, CloseShutsDownAndLeavesTheStatusAlone) {
  FakeServer server(Login());
  ASSERT_EQ(LogIn(server), 0);
  MarkErrorText();
  g_state.ErrorCode = 4242;
  const platform::SocketHandle handle = g_state.Connection.Socket;
  EXPECT_EQ(fnCloseSocket(), 0);
  EXPECT_EQ(g_state.ErrorCode, 4242);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);
  EXPECT_EQ(g_state.Connection.Socket, handle);
  EXPECT_FALSE(g_state.Connection.Open);
  EXPECT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_TRUE(server.Connection(0).client_closed);
}

TEST_F(CloseTest, ANeverConnectedSocketIsNotClosed) {
  ASSERT_EQ(ConnectAndLogin("user", "secret", ".nothing.invalid", 6600), -1);
  ASSERT_TRUE(g_state.Connection.Open);
  EXPECT_EQ(fnCloseSocket(), 10057);
  EXPECT_TRUE(g_state.Connection.Open);
  // Still a socket of ours.
  EXPECT_EQ(platform::SetSocketBlocking(g_state.Connection.Socket, false), 0);
}

TEST_F(CloseTest, WithoutAnOpenSocketNothingIsTouched) {
  // A freshly loaded library: handle 0, which on POSIX is the host's stdin.
  EXPECT_EQ(fnCloseSocket(), 10038);
  EXPECT_EQ(g_state.ErrorCode, 0);
}

TEST_F(CloseTest, AnInterruptedCloseIsMadeAgain) {
  FakeServer server(Login());
  ASSERT_EQ(LogIn(server), 0);
  platform::FailNextSocketCall(SocketCall::kClose, 10004);
  EXPECT_EQ(fnCloseSocket(), 0);
  EXPECT_FALSE(g_state.Connection.Open);
  EXPECT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_TRUE(server.Connection(0).client_closed);
}

TEST(SocketOwner, MoveAssignmentClosesWhatTheTargetHeld) {
  StartSocketsForTests();
  platform::Socket a(platform::ListenIPv4("127.0.0.1", 0, 1));
  platform::Socket b(platform::ListenIPv4("127.0.0.1", 0, 1));
  ASSERT_TRUE(a.Valid() && b.Valid());
  const std::uint16_t a_port = static_cast<std::uint16_t>(platform::LocalPort(a.Get()));
  // Both values are taken before the move: afterwards b has no handle, and a can no longer tell
  // its old port.
  const platform::SocketHandle b_handle = b.Get();
  a = std::move(b);
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(a.Get(), b_handle);
  // a's old listener is gone: a connect to its port is refused.
  ResetLibraryState();
  // This test has no fixture, so it clears the state and shortens the time-outs itself. The reset
  // at the end drops what the failed login leaves behind.
  UseTestTimeouts();
  EXPECT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", a_port), -1);
  EXPECT_EQ(g_state.ErrorCode, 10061);
  ResetLibraryState();
}

TEST(Timeouts, TheShippedValuesAreTheProtocolsOwn) {
  // The reset puts back the shipped values, in milliseconds, which other tests shorten; without it
  // the result would depend on the order of the tests. The wait for received data, for example, is
  // 300000, five minutes.
  ResetLibraryState();
  EXPECT_EQ(TimeoutMs(Timeout::kConnect), 60000);
  EXPECT_EQ(TimeoutMs(Timeout::kRecvWait), 300000);
  EXPECT_EQ(TimeoutMs(Timeout::kRecvPoll), 5000);
  EXPECT_EQ(TimeoutMs(Timeout::kFinalWaitTick), 200);
  EXPECT_EQ(TimeoutMs(Timeout::kGzip), 180000);
}

}  // namespace
}  // namespace plk::test
