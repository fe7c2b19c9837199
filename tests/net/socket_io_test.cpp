// The socket primitives against a logged-in fake server: what arrives, what
// the results are, and what each leaves in ErrorCode, ErrorText and
// AbortFlag.
#include "net/socket_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "support/net_test.h"

namespace plk::test {
namespace {

using platform::SocketCall;

constexpr int kLoginSize = 33;

std::span<const unsigned char> AsBytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string Text(const std::vector<unsigned char>& b, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// Waits until the client's socket has something to report (data, the
// server's close or its reset), so the next call sees it.
void AwaitServerSignal() {
  ASSERT_EQ(platform::WaitReadable(g_state.Connection.Socket, kTestWaitMs),
            platform::SocketWait::kReady);
}

class SocketIoTest : public NetTest {};

TEST_F(SocketIoTest, ZeroLengthCallsReturnAtOnce) {
  SetTimeoutForTest(Timeout::kRecvWait, 60000);
  SetTimeoutForTest(Timeout::kRecvPoll, 60000);
  FakeServer server(Login() + Conversation{Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAll(g_state.Connection, {}), 0);
  EXPECT_EQ(RecvWait(g_state.Connection, {}), 0);
  EXPECT_EQ(RecvPoll(g_state.Connection, {}), 0);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_LT(ElapsedMs(start), 30000) << "a zero-length read waited";
}

TEST_F(SocketIoTest, SendAllDeliversEveryByteThroughAFullSendBuffer) {
  // The server reads nothing for a while, so the client's buffers fill and
  // the send reports that it would block before the last byte is taken.
  std::string payload(16 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 >> 3);
  FakeServer server(Login() + Conversation{Pause(500), Expect(payload.size())});
  ASSERT_EQ(LogIn(server), 0);
  EXPECT_EQ(SendAll(g_state.Connection, AsBytes(payload)), 0);
  EXPECT_EQ(g_state.ErrorCode, 0);
  ASSERT_TRUE(server.WaitReceived(0, kLoginSize + payload.size(), 60000));
  EXPECT_TRUE(server.Connection(0).received.substr(kLoginSize) == payload);
}

// A send that reports 10004 is repeated at once; one that reports 10035 is
// repeated once the socket has room, and only a failed wait for room fails
// it (an interrupted wait is waited again).
TEST_F(SocketIoTest, SendAllRepeatsInterruptedAndBlockedSends) {
  struct Case {
    int send_fault;
    int wait_fault;
    int result;
    int code;
  };
  const Case cases[] = {
      {10004, 0, 0, 0},
      {10035, 0, 0, 0},
      {10035, 10004, 0, 0},
      {10035, 10022, -22, 10022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "send " << c.send_fault << ", wait " << c.wait_fault);
    Fresh();
    FakeServer server(Login() + Conversation{Hold(20000)});
    ASSERT_EQ(LogIn(server), 0);
    MarkErrorText();
    platform::FailNextSocketCall(SocketCall::kSend, c.send_fault);
    if (c.wait_fault != 0) platform::FailNextSocketCall(SocketCall::kWaitWritable, c.wait_fault);
    EXPECT_EQ(SendAll(g_state.Connection, AsBytes("payload")), c.result);
    EXPECT_EQ(g_state.ErrorCode, c.code);
    EXPECT_STREQ(g_state.ErrorText, kPreviousText);
    platform::ClearSocketFaults();
    if (c.result == 0) {
      ASSERT_TRUE(server.WaitReceived(0, kLoginSize + 7, kTestWaitMs));
      EXPECT_EQ(server.Connection(0).received.substr(kLoginSize), "payload");
    }
  }
}

// A server that stops reading: once the buffers are full, room must come
// within the read time-out, or the send fails as timed out.
TEST_F(SocketIoTest, SendAllToAServerThatStopsReadingFailsAfterTheReadTimeOut) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  FakeServer server(Login() + Conversation{Pause(20000)});
  ASSERT_EQ(LogIn(server), 0);
  // Many sends until the buffers are full, however much the socket layer
  // takes in at once (wine 10 takes a whole 64 MiB send); within the
  // server's pause and a bounded amount of memory.
  const std::string chunk(1 << 20, 'x');
  const auto begin = std::chrono::steady_clock::now();
  int result = 0;
  long long took = 0;
  for (int sends = 0; result == 0 && sends < 256 && ElapsedMs(begin) < 15000; ++sends) {
    const auto start = std::chrono::steady_clock::now();
    result = SendAll(g_state.Connection, AsBytes(chunk));
    took = ElapsedMs(start);
  }
  EXPECT_EQ(result, -22);
  EXPECT_EQ(g_state.ErrorCode, 10060);
  // The library counts whole milliseconds of its own clock.
  EXPECT_GE(took, kShortWaitMs - 2);
  EXPECT_LT(took, 15000);
}

// However full the send buffer got, the socket stays non-blocking: a
// receive with nothing to read (the acknowledgement thread's, beside an
// upload) reports that it would block instead of waiting for the server.
TEST_F(SocketIoTest, AFullSendBufferLeavesReceivesNonBlocking) {
  std::string payload(16 << 20, 'y');
  FakeServer server(Login() + Conversation{Pause(300), Expect(payload.size()), Hold(5000)});
  ASSERT_EQ(LogIn(server), 0);
  ASSERT_EQ(SendAll(g_state.Connection, AsBytes(payload)), 0);
  std::vector<unsigned char> buf(8);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvSome(g_state.Connection, buf), -21);
  EXPECT_EQ(g_state.ErrorCode, 10035);
  EXPECT_LT(ElapsedMs(start), 5000);
}

// Data that has already arrived is taken without a readiness wait: with
// every wait made to fail, both readers still get it.
TEST_F(SocketIoTest, ArrivedDataIsReadWithoutAWait) {
  FakeServer server(Login() + Conversation{Reply("12345678ABCD"), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  AwaitServerSignal();  // one reply, so it has arrived whole
  std::vector<unsigned char> buf(8);
  platform::FailNextSocketCall(SocketCall::kWaitReadable, 10022);
  EXPECT_EQ(RecvWait(g_state.Connection, buf), 8);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_EQ(Text(buf, 8), "12345678");
  EXPECT_EQ(RecvPoll(g_state.Connection, std::span(buf).first(4)), 4);
  EXPECT_EQ(g_state.AbortFlag.load(), 0);
  EXPECT_EQ(Text(buf, 4), "ABCD");
  platform::ClearSocketFaults();
}

TEST_F(SocketIoTest, SendAllToAResetConnectionFailsWithoutAMessage) {
  FakeServer server(Login() + Conversation{AwaitGoAhead(), ResetConnection()});
  ASSERT_EQ(LogIn(server), 0);
  server.GoAhead();
  MarkErrorText();
  AwaitServerSignal();
  EXPECT_EQ(SendAll(g_state.Connection, AsBytes("late")), -22);
  EXPECT_EQ(g_state.ErrorCode, 10054);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);
}

// Sending on and on to a server that has gone must fail, never kill the
// process with SIGPIPE.
TEST_F(SocketIoTest, SendAllToAClosedConnectionFailsWithoutASignal) {
  FakeServer server(Login() + Conversation{CloseConnection()});
  ASSERT_EQ(LogIn(server), 0);
  AwaitServerSignal();
  int result = 0;
  for (int i = 0; i < 100 && result == 0; ++i) {
    result = SendAll(g_state.Connection, AsBytes("data after the close"));
    if (result == 0) platform::WaitReadable(g_state.Connection.Socket, 50);
  }
  EXPECT_EQ(result, -22);
  EXPECT_TRUE(g_state.ErrorCode == 10054 || g_state.ErrorCode == 10058 ||
              g_state.ErrorCode == 10053)
      << g_state.ErrorCode;
}

TEST_F(SocketIoTest, RecvWaitCollectsPiecesThatTogetherTakeLongerThanOneWait) {
  SetTimeoutForTest(Timeout::kRecvWait, 1000);
  const std::string data = "0123456789AB";
  // Four pieces 400 ms apart: 1.2 s in all, each within one wait.
  FakeServer server(Login() + Conversation{ReplyInPieces(data, 3, 400), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  std::vector<unsigned char> buf(data.size());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvWait(g_state.Connection, buf), static_cast<int>(data.size()));
  EXPECT_GE(ElapsedMs(start), 1000);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_EQ(Text(buf, buf.size()), data);
}

TEST_F(SocketIoTest, SilenceEndsTheReadsWithTheBytesSoFar) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, kShortWaitMs);
  FakeServer server(Login() + Conversation{Reply("abc"), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  MarkErrorText();
  std::vector<unsigned char> buf(8, 0);
  EXPECT_EQ(RecvWait(g_state.Connection, buf), 3);
  EXPECT_EQ(Text(buf, 3), "abc");
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);

  // Nothing more comes: RecvPoll gives 0 and leaves every status alone.
  g_state.ErrorCode = 4242;
  EXPECT_EQ(RecvPoll(g_state.Connection, buf), 0);
  EXPECT_EQ(g_state.AbortFlag.load(), 0);
  EXPECT_EQ(g_state.ErrorCode, 4242);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);
}

TEST_F(SocketIoTest, RecvPollReadsTheWholeLengthAndTouchesNoStatus) {
  const std::string resend(
      "\x8A\x8A"
      "ERRPKT\x00\x00\x00\x05",
      12);
  FakeServer server(Login() + Conversation{ReplyInPieces(resend, 5, 50), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  MarkErrorText();
  g_state.ErrorCode = 4242;
  std::vector<unsigned char> buf(12, 0);
  // A fault that is repeated: 10004 at once, 10035 once data is there.
  platform::FailNextSocketCall(SocketCall::kRecv, 10004);
  EXPECT_EQ(RecvPoll(g_state.Connection, std::span(buf).first(8)), 8);
  platform::FailNextSocketCall(SocketCall::kRecv, 10035);
  EXPECT_EQ(RecvPoll(g_state.Connection, std::span(buf).subspan(8)), 4);
  EXPECT_EQ(Text(buf, 12), resend);
  EXPECT_EQ(g_state.AbortFlag.load(), 0);
  EXPECT_EQ(g_state.ErrorCode, 4242);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);
}

TEST_F(SocketIoTest, RecvSomeTakesWhatHasArrivedUpToItsLength) {
  FakeServer server(Login() + Conversation{Reply("abcdef"), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  AwaitServerSignal();
  std::vector<unsigned char> buf(10, 0);
  EXPECT_EQ(RecvSome(g_state.Connection, std::span(buf).first(4)), 4);
  EXPECT_EQ(Text(buf, 4), "abcd");
  EXPECT_EQ(RecvSome(g_state.Connection, buf), 2);
  EXPECT_EQ(Text(buf, 2), "ef");
  EXPECT_EQ(g_state.ErrorCode, 0);
}

// RecvSome never waits: an interrupted receive is made again, and one that
// would block reports so for the caller to wait.
TEST_F(SocketIoTest, RecvSomeRepeatsInterruptedReceivesAndReportsBlockedOnes) {
  struct Case {
    int recv_fault;
    int result;
    int code;
  };
  const Case cases[] = {
      {10004, 3, 0},
      {10035, -21, 10035},
      {10053, -21, 10053},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "recv " << c.recv_fault);
    Fresh();
    FakeServer server(Login() + Conversation{Reply("xyz"), Hold(20000)});
    ASSERT_EQ(LogIn(server), 0);
    AwaitServerSignal();
    platform::FailNextSocketCall(SocketCall::kRecv, c.recv_fault);
    std::vector<unsigned char> buf(3, 0);
    EXPECT_EQ(RecvSome(g_state.Connection, buf), c.result);
    EXPECT_EQ(g_state.ErrorCode, c.code);
    if (c.result == 3) {
      EXPECT_EQ(Text(buf, 3), "xyz");
    }
  }
}

TEST_F(SocketIoTest, RecvSomeReportsTheCloseAndTheReset) {
  {
    FakeServer server(Login() + Conversation{CloseConnection()});
    ASSERT_EQ(LogIn(server), 0);
    AwaitServerSignal();
    std::vector<unsigned char> buf(4);
    EXPECT_EQ(RecvSome(g_state.Connection, buf), 0);
    EXPECT_EQ(g_state.ErrorCode, 0);
  }
  {
    FakeServer server(Login() + Conversation{AwaitGoAhead(), ResetConnection()});
    ASSERT_EQ(LogIn(server), 0);
    server.GoAhead();
    AwaitServerSignal();
    std::vector<unsigned char> buf(4);
    const bool as_reset = HowAResetReads() == ResetReads::kAsReset;
    EXPECT_EQ(RecvSome(g_state.Connection, buf), as_reset ? -21 : 0);
    EXPECT_EQ(g_state.ErrorCode, as_reset ? 10054 : 0);
  }
}

// One table for both readers: what the server does after the login (once
// the client has read the login's answer: the test's go-ahead), or the fault
// the socket library reports, and what each reader makes of it.
struct ReadFailure {
  const char* name;
  Conversation after_login;
  SocketCall fault_call;
  int fault;
  int code;            // RecvWait's ErrorCode, and RecvPoll's AbortFlag
  const char* text;    // RecvWait's ErrorText
  bool reset = false;  // the peer's reset: IsAResetAsRead decides
};

std::vector<ReadFailure> ReadFailures() {
  return {
      {"server closes",
       {AwaitGoAhead(), CloseConnection()},
       SocketCall::kCount,
       0,
       1,
       "[S2103]:read socket failed \n"},
      {"server closes mid-answer",
       {AwaitGoAhead(), Reply("abc"), CloseConnection()},
       SocketCall::kCount,
       0,
       1,
       "[S2103]:read socket failed \n"},
      {"server resets",
       {AwaitGoAhead(), ResetConnection()},
       SocketCall::kCount,
       0,
       ResetAsRead().code,
       ResetAsRead().text,
       true},
      {"wait fails",
       {AwaitGoAhead(), Hold(20000)},
       SocketCall::kWaitReadable,
       10022,
       10022,
       "[S2100]:read socket failed : [C10022]:Invalid argument.\n"},
      {"receive fails",
       {AwaitGoAhead(), Reply("abc"), Hold(20000)},
       SocketCall::kRecv,
       10053,
       10053,
       "[S2102]:read socket failed : [C10053]:Software caused connection abort.\n"},
  };
}

TEST_F(SocketIoTest, RecvWaitFailuresSetCodeAndMessage) {
  for (const ReadFailure& f : ReadFailures()) {
    SCOPED_TRACE(f.name);
    Fresh();
    FakeServer server(Login() + f.after_login);
    ASSERT_EQ(LogIn(server), 0);
    server.GoAhead();
    if (f.fault != 0) platform::FailNextSocketCall(f.fault_call, f.fault);
    std::vector<unsigned char> buf(8);
    EXPECT_EQ(RecvWait(g_state.Connection, buf), -21);
    if (f.reset) {
      EXPECT_TRUE(IsAResetAsRead(g_state.ErrorCode)) << g_state.ErrorCode;
      EXPECT_STREQ(g_state.ErrorText, ResetTextFor(g_state.ErrorCode));
    } else {
      EXPECT_EQ(g_state.ErrorCode, f.code);
      EXPECT_STREQ(g_state.ErrorText, f.text);
    }
  }
}

TEST_F(SocketIoTest, RecvPollFailuresGoIntoAbortFlagOnly) {
  for (const ReadFailure& f : ReadFailures()) {
    SCOPED_TRACE(f.name);
    Fresh();
    FakeServer server(Login() + f.after_login);
    ASSERT_EQ(LogIn(server), 0);
    server.GoAhead();
    MarkErrorText();
    g_state.ErrorCode = 4242;
    if (f.fault != 0) platform::FailNextSocketCall(f.fault_call, f.fault);
    std::vector<unsigned char> buf(8);
    EXPECT_EQ(RecvPoll(g_state.Connection, buf), -21);
    if (f.reset) {
      EXPECT_TRUE(IsAResetAsRead(g_state.AbortFlag.load())) << g_state.AbortFlag.load();
    } else {
      EXPECT_EQ(g_state.AbortFlag.load(), f.code);
    }
    EXPECT_EQ(g_state.ErrorCode, 4242);
    EXPECT_STREQ(g_state.ErrorText, kPreviousText);
  }
}

// A signal that interrupts a wait is no answer: the readers wait again.
TEST_F(SocketIoTest, AnInterruptedWaitIsWaitedAgain) {
  FakeServer server(Login() + Conversation{Pause(100), Reply("12345678"), Pause(100),
                                           Reply("87654321"), Hold(20000)});
  ASSERT_EQ(LogIn(server), 0);
  std::vector<unsigned char> buf(8);
  platform::FailNextSocketCall(SocketCall::kWaitReadable, 10004);
  EXPECT_EQ(RecvWait(g_state.Connection, buf), 8);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_EQ(Text(buf, 8), "12345678");
  platform::FailNextSocketCall(SocketCall::kWaitReadable, 10004);
  EXPECT_EQ(RecvPoll(g_state.Connection, buf), 8);
  EXPECT_EQ(g_state.AbortFlag.load(), 0);
  EXPECT_EQ(Text(buf, 8), "87654321");
}

}  // namespace
}  // namespace plk::test
