// fnGetErrorText after each kind of failure of the connection and the
// transfers: the host reads the status text and the error number that the
// failure left, cut to its buffer, and nothing in the library changes; a
// failure that leaves ErrorText as it was has a text of its own for the
// host all the same.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "api/call_gate.h"
#include "support/package_fixtures.h"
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

// An internal step run as an exported function runs it: under the call
// gate, whose end leaves the status for fnGetErrorText.
int AsExported(const std::function<int()>& step) {
  const CallGate gate("a test's call");
  return step();
}

// What an exported call that set this text and number leaves for the host.
void FinishCallWith(int code, const char* text) {
  const CallGate gate("a test's call");
  g_state.ErrorCode = code;
  SetErrorTextTo(text);
  g_state.Report.TextSet = true;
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
      {"no user id",
       [] { return AsExported([] { return ConnectAndLogin(nullptr, "pw", "127.0.0.1", 1); }); }, -1,
       0, "[S0012]:no user id, password or server address given\n"},
      {"user id too long",
       [] {
         return AsExported(
             [] { return ConnectAndLogin("ABCDEFGHIJKLMNOP", "pw", "127.0.0.1", 1); });
       },
       -1, 0, "[S0028]:user id longer than 15 characters : ABCDEFGHIJKLMNOP\n"},
      {"unknown host",
       [] {
         return AsExported([] { return ConnectAndLogin("user", "pw", ".nothing.invalid", 1); });
       },
       -1, 11001, "[S0004]:this host name not found : .nothing.invalid\n"},
      {"refused",
       [nobody] {
         return AsExported([nobody] { return ConnectAndLogin("user", "pw", "127.0.0.1", nobody); });
       },
       -1, 10061, "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused.\n"},
      {"login rejected",
       [] {
         FakeServer s(Login(TokenBytes("WRONGX")));
         return AsExported([&s] { return OpenAt(s); });
       },
       -9, 1, "[S0011]:UserId/Password Error \n"},
      {"no answer to the login",
       [] {
         FakeServer s(Conversation{Expect(33), Hold(1000)});
         return AsExported([&s] { return OpenAt(s); });
       },
       -1, 1, "[S0010]:no correctly response from 127.0.0.1 server \n"},
      {"closed at the login",
       [] {
         FakeServer s(Conversation{Expect(33), CloseConnection()});
         return AsExported([&s] { return OpenAt(s); });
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
  FinishCallWith(1, "[S0011]:UserId/Password Error \n");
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
  FinishCallWith(1, longest.c_str());
  char whole[256];
  EXPECT_EQ(fnGetErrorText(whole, sizeof whole), 1);
  EXPECT_EQ(std::string(whole), longest);
}

// The failures that leave ErrorText as it was (the activity log and every
// later step see it unchanged): the host still reads a text of their own,
// and the number they give, never the text of the call before.
TEST_F(GetErrorTextTest, AFailureThatSetsNoStatusTextHasItsOwnForTheHost) {
  const std::string enoent = ErrnoString(ENOENT);
  struct Case {
    const char* what;
    const char* ini;  // the plinkard.ini in the current directory, or none
    std::function<int()> call;
    int result;
    int code;          // what fnGetErrorText returns
    int error_code;    // ErrorCode afterwards
    std::string text;  // whole, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no ini file", nullptr, [] { return fnOpenSocket("user", "pw", 1); }, -10, 0, 0,
       "[S0050]:no readable plinkard.ini in the current directory or beside the program\n"},
      {"selector out of range", "[main]\nPIA=127.0.0.1\n",
       [] { return fnOpenSocket("user", "pw", 7); }, -11, 0, 0,
       "[S0051]:address selector 7 is not 1 to 4\n"},
      {"no address under the key", "[main]\nPIA=127.0.0.1\n",
       [] { return fnOpenSocket("user", "pw", 2); }, -11, 0, 0,
       "[S0052]:no server address under the key PLA in ..."},
      {"job without an ini file", nullptr,
       [] { return fnRecvUnPackFile("user", "pw", 1, "REQ", "in.lst", ".", nullptr, nullptr); },
       -10, 0, 0,
       "[S0050]:no readable plinkard.ini in the current directory or beside the program\n"},
      {"pack without an InfoFile", nullptr, [] { return fnPackFile(nullptr, "out.pkg"); }, -1, 0,
       kEarlier, "[S4050]:no InfoFile or no package path given\n"},
      {"unpack without a listing", nullptr,
       [] { return fnUnPackFile("in.pkg", nullptr, ".", nullptr, nullptr); }, -1, 0, kEarlier,
       "[S3050]:no package path or no listing path given\n"},
      {"merge without a list", nullptr,
       [] { return fnPackSendFileForAll("user", "pw", "127.0.0.1", 1, "MERGE", nullptr); }, -1, 0,
       kEarlier, "[S4051]:no list or no output path given\n"},
      {"log without a path", nullptr, [] { return fnLogFileDesc(nullptr); }, -1, 0, kEarlier,
       "[S6001]:no activity log path given\n"},
      {"log in a missing folder", nullptr, [] { return fnLogFileDesc("nowhere/a.log"); }, -1, 0,
       kEarlier, "[S6002]:open the activity log nowhere/a.log error:" + enoent + "\n"},
      {"close without a connection", nullptr, [] { return fnCloseSocket(); }, 10038, 10038,
       kEarlier, "[S0053]:no connection to close\n"},
      {"hang-up without its function", nullptr,
       [] {
         static int dialled;
         g_state.RasConnection = reinterpret_cast<ras::ConnectionHandle>(&dialled);
         return fnHangUp();
       },
       -1, 0, kEarlier,
       "[S5150]:Hang-up error : the remote-access library has no hang-up function\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    std::filesystem::remove("plinkard.ini");
    if (c.ini != nullptr) WriteFileBytes("plinkard.ini", c.ini);
    // The call before leaves its own text; ErrorCode holds an older number.
    ASSERT_EQ(fnRecvFile(nullptr, "in.bin"), -1);
    g_state.ErrorCode = kEarlier;
    const std::string before = g_state.ErrorText;

    ASSERT_EQ(c.call(), c.result);
    char buffer[300];
    EXPECT_EQ(fnGetErrorText(buffer, sizeof buffer), c.code);
    if (c.text.ends_with("...")) {
      EXPECT_EQ(std::string(buffer).substr(0, c.text.size() - 3),
                c.text.substr(0, c.text.size() - 3));
      EXPECT_TRUE(std::string(buffer).ends_with("plinkard.ini\n")) << buffer;
    } else {
      EXPECT_EQ(std::string(buffer), c.text);
    }
    // What the log and the later steps see stays as it was.
    EXPECT_EQ(std::string(g_state.ErrorText), before);
    EXPECT_EQ(g_state.ErrorCode, c.error_code);

    // A success that sets no text leaves the host's text as it was; the
    // next text of a call takes over.
    g_state.ErrorCode = 0;
    EXPECT_EQ(fnCloseSocket(), 10038);
    ASSERT_EQ(fnSendFile("missing.bin"), -1);
    EXPECT_EQ(fnGetErrorText(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer).substr(0, 27), "[S1010]:open missing.bin fi");
  }
  std::filesystem::remove("plinkard.ini");
}

}  // namespace
}  // namespace plk::test
