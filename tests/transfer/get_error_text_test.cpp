// fnGetErrorText after each kind of failure of the connection and the
// transfers: the host reads the status text and the error number that the
// failure left, cut to its buffer, and nothing in the library changes.
#include <cstring>
#include <functional>
#include <string>

#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

class GetErrorTextTest : public TransferTest {};

// An error number no call sets: what a failure that sets none leaves.
constexpr int kEarlier = 4242;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t UnusedPort() {
  StartSocketsForTests();
  platform::Socket probe(platform::ListenIPv4("127.0.0.1", 0, 1));
  return static_cast<std::uint16_t>(platform::LocalPort(probe.Get()));
}

int OpenAt(const FakeServer& server, const char* user = "user") {
  return ConnectAndLogin(user, "secret", "127.0.0.1", server.Port());
}

TEST_F(GetErrorTextTest, EachFailureKindCanBeReadBack) {
  SetTimeoutForTest(Timeout::kRecvWait, 300);
  WriteFileBytes(dir_ / "up.bin", Pattern(3000, 7));
  const std::uint16_t nobody = UnusedPort();
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    int code;
    std::string text;  // whole, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no user id", [] { return ConnectAndLogin(nullptr, "pw", "127.0.0.1", 1); }, -1, 0,
       "[S0012]:no user id, password or server address given\n"},
      {"user id too long", [] { return ConnectAndLogin("ABCDEFGHIJKLMNOP", "pw", "127.0.0.1", 1); },
       -1, 0, "[S0028]:user id longer than 15 characters : ABCDEFGHIJKLMNOP\n"},
      {"unknown host", [] { return ConnectAndLogin("user", "pw", ".nothing.invalid", 1); }, -1,
       11001, "[S0004]:this host name not found : .nothing.invalid\n"},
      {"refused", [nobody] { return ConnectAndLogin("user", "pw", "127.0.0.1", nobody); }, -1,
       10061, "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused.\n"},
      {"login rejected",
       [] {
         FakeServer s(Login(TokenBytes("WRONGX")));
         return OpenAt(s);
       },
       -9, 1, "[S0011]:UserId/Password Error \n"},
      {"no answer to the login",
       [] {
         FakeServer s(Conversation{Expect(33), Hold(1000)});
         return OpenAt(s);
       },
       -1, 1, "[S0010]:no correctly response from 127.0.0.1 server \n"},
      {"closed at the login",
       [] {
         FakeServer s(Conversation{Expect(33), CloseConnection()});
         return OpenAt(s);
       },
       -21, 1, "[S2103]:read socket failed \n"},
      {"upload without a connection", [] { return fnSendFile("up.bin"); }, -22, 10057,
       "[S1011]:send data to server error : [C10057]:Socket is not connected.\n"},
      {"download without a connection", [] { return fnRecvFile("F", "in.bin"); }, -22, 10057,
       "[S2018]:send data to server error : [C10057]:Socket is not connected.\n"},
      {"upload of a missing file", [] { return fnSendFile("missing.bin"); }, -1, kEarlier,
       "[S1010]:open missing.bin file error:..."},
      {"upload refused",
       [] {
         FakeServer s(Login() + Conversation{Expect(18), ReplyToken("ERRPKT")});
         if (OpenAt(s) != 0) return 99;
         const int r = fnSendFile("up.bin");
         s.WaitDone(kTestWaitMs);
         return r;
       },
       -21, 1, "[S2002]:rejected from server\n"},
      {"download refused",
       [] {
         FakeServer s(Login() + Conversation{ExpectBytes(GetRequest("F")), ReplyToken("ERRPKT")});
         if (OpenAt(s) != 0) return 99;
         return fnRecvFile("F", "in.bin");
       },
       -1, 1, "[S2012]:rejected by the server\n"},
      {"download without a name", [] { return fnRecvFile(nullptr, "in.bin"); }, -1, kEarlier,
       "[S2023]:no request name or no output path given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    UseTestTimeouts();
    SetTimeoutForTest(Timeout::kRecvWait, 300);
    CopyText(g_state.ErrorText, "before\n");
    g_state.ErrorCode = kEarlier;  // what a case that sets no number leaves
    ASSERT_EQ(c.call(), c.result);
    const int code = g_state.ErrorCode;
    const std::string text = g_state.ErrorText;
    char buffer[300];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(fnGetErrorText(buffer, sizeof buffer), code);
    EXPECT_EQ(buffer, text);
    EXPECT_EQ(code, c.code);
    if (c.text.ends_with("...")) {
      EXPECT_EQ(text.substr(0, c.text.size() - 3), c.text.substr(0, c.text.size() - 3));
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Reading changes nothing.
    EXPECT_EQ(g_state.ErrorCode, code);
    EXPECT_EQ(std::string(g_state.ErrorText), text);
    fnCloseSocket();
  }
}

TEST_F(GetErrorTextTest, TheTextIsCutToTheBufferAndAlwaysTerminated) {
  CopyText(g_state.ErrorText, "[S0011]:UserId/Password Error \n");
  g_state.ErrorCode = 1;
  char buffer[16];
  struct Case {
    int size;
    std::string text;
  };
  const Case cases[] = {{1, ""}, {2, "["}, {9, "[S0011]:"}, {16, "[S0011]:UserId/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(fnGetErrorText(buffer, c.size), 1);
    EXPECT_EQ(std::string(buffer), c.text);
    // Not a byte written past the size given.
    for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], 'x') << i;
    }
  }
  // A size of 0 or less, or no buffer at all: nothing is written, the number
  // comes all the same.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(fnGetErrorText(buffer, 0), 1);
  EXPECT_EQ(fnGetErrorText(buffer, -5), 1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(fnGetErrorText(nullptr, 16), 1);
  // The longest text there is comes whole into a buffer of 256.
  const std::string longest(255, 'e');
  CopyText(g_state.ErrorText, longest.c_str());
  char whole[256];
  EXPECT_EQ(fnGetErrorText(whole, sizeof whole), 1);
  EXPECT_EQ(std::string(whole), longest);
}

}  // namespace
}  // namespace plk::test
