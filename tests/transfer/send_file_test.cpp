// Uploads against the fake server: packets byte for byte, resend requests,
// early and missing confirmations, refusals and broken connections.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

class SendFileTest : public TransferTest {};

struct SizeCase {
  const char* name;
  std::size_t size;
};

// After the close (or before any connection) the handle's number is free for
// the host's next socket or file: a transfer then writes nothing anywhere and
// fails as a send on an unconnected socket does. The host's next socket
// usually takes exactly that number, which shows that nothing reaches it.
TEST_F(SendFileTest, WithoutAnOpenConnectionTransfersTouchNoHandle) {
  FakeServer server(Login());
  LogIn(server);
  ASSERT_TRUE(Finish(server));
  FakeServer hosts_peer(Conversation{Hold(300)});
  platform::Socket hosts_socket(platform::CreateStreamSocket());
  ASSERT_EQ(platform::ConnectIPv4(hosts_socket.Get(), platform::ParseDottedIPv4("127.0.0.1"),
                                  hosts_peer.Port()),
            0);
  WriteFileBytes(dir_ / "up.bin", Pattern(3000, 7));

  CopyText(g_state.ErrorText, "before\n");
  EXPECT_EQ(fnSendFile("up.bin"), -22);
  EXPECT_EQ(g_state.ErrorCode, 10057);
  EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S1011]:");
  CopyText(g_state.ErrorText, "before\n");
  EXPECT_EQ(fnRecvFile("F", "in.bin"), -22);
  EXPECT_EQ(g_state.ErrorCode, 10057);
  EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S2018]:");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in.bin"));
  hosts_socket.Reset();
  ASSERT_TRUE(hosts_peer.WaitDone(kTestWaitMs));
  EXPECT_EQ(hosts_peer.Connection(0).received, Bytes());
}

// A connection whose login did not succeed carries no transfer: its server
// would take the request for another login, or (after a failed handshake)
// it is no session at all. The transfers fail as without a connection, and
// fnCloseSocket still closes the socket.
TEST_F(SendFileTest, AfterAFailedLoginTransfersFailAsWithoutAConnection) {
  SetTimeoutForTest(Timeout::kRecvWait, 300);
  struct Case {
    const char* what;
    Conversation script;
    int login;
  };
  const Case cases[] = {
      {"refused", Login(TokenBytes("WRONGX")) + Conversation{Hold(1000)}, -9},
      {"no answer", Conversation{Expect(33), Hold(1500)}, -1},
  };
  WriteFileBytes(dir_ / "up.bin", Pattern(3000, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(c.script);
    ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), c.login);
    ASSERT_TRUE(g_state.Connection.Open);
    EXPECT_EQ(fnSendFile("up.bin"), -22);
    EXPECT_EQ(g_state.ErrorCode, 10057);
    EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S1011]:");
    EXPECT_EQ(fnRecvFile("F", "in.bin"), -22);
    EXPECT_EQ(g_state.ErrorCode, 10057);
    EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S2018]:");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "in.bin"));
    EXPECT_EQ(fnCloseSocket(), 0);
    EXPECT_FALSE(g_state.Connection.Open);
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    EXPECT_TRUE(server.Connection(0).client_closed);
    // Nothing after the login request.
    EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("user", "secret"));
  }
}

class SendFileSizes : public SendFileTest, public ::testing::WithParamInterface<SizeCase> {};

// Every packet goes out exactly as a well-behaved sender builds it,
// whatever the file's size against block and coalescing boundaries.
TEST_P(SendFileSizes, PacketsAreExactAndTheFileArrivesWhole) {
  const Bytes file = Uploading(Pattern(GetParam().size, 7));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() + ServeUpload(log));
  LogIn(server);

  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(g_state.ErrorCode, 0);
  ASSERT_TRUE(Finish(server));

  ASSERT_EQ(log->request.size(), 18u);
  EXPECT_EQ(log->request.substr(0, 8), TokenBytes("PUTXXX"));
  for (char c : log->request.substr(8)) EXPECT_TRUE(c >= '0' && c <= '9');
  const std::vector<Bytes> expected = PacketsOf(file);
  ASSERT_EQ(log->packets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(log->packets[i].raw, expected[i]) << "packet " << i;
  }
  EXPECT_EQ(log->file, file);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFileSizes,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                           SizeCase{"one_block", 1010},
                                           SizeCase{"three_blocks", 3 * 1010},
                                           SizeCase{"two_blocks_and_a_byte", 2 * 1010 + 1},
                                           SizeCase{"sixty_four_blocks", 64 * 1010},
                                           SizeCase{"sixty_four_blocks_and_a_bit", 64 * 1010 + 5},
                                           SizeCase{"some_hundred_blocks", 300 * 1010 + 1009},
                                           SizeCase{"one_batch", 1024 * 1010},
                                           SizeCase{"batch_and_a_bit", 1024 * 1010 + 5},
                                           SizeCase{"many_batches", 2500 * 1010 + 1009}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendFileTest, AResendMidStreamSendsFromThatBlockOn) {
  const Bytes file = Uploading(Pattern(400 * 1010 + 33, 3));
  auto log = std::make_shared<UploadLog>();
  bool asked = false;
  bool restarted = false;
  std::size_t asked_at = 0;
  FakeServer server(Login() +
                    ServeUpload(log, [&](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (!asked && p.token == "DATAXX" && p.number == 7) {
                        asked = true;
                        asked_at = l.packets.size();
                        s.Send(ServerResend(3));
                      } else if (asked && p.token == "DATAXX" && p.number == 3) {
                        restarted = true;
                      }
                      // Only the LASTXX packet that follows the resent blocks is confirmed.
                      return !restarted || ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  // The first LASTXX may go out before the request is seen; then the upload
  // goes on from block 3 to a second LASTXX, which is confirmed.
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));

  ASSERT_TRUE(asked);
  std::size_t restart = 0;
  for (std::size_t i = asked_at; i < log->packets.size(); ++i) {
    if (log->packets[i].token == "DATAXX" && log->packets[i].number == 3) {
      restart = i;
      break;
    }
  }
  ASSERT_GT(restart, 0u) << "block 3 was never sent again";
  for (std::size_t i = restart, block = 3; i < log->packets.size() - 1; ++i, ++block) {
    ASSERT_EQ(log->packets[i].number, block);
  }
  EXPECT_EQ(log->packets.back().token, "LASTXX");
  EXPECT_EQ(log->file, file);
}

TEST_F(SendFileTest, AResendAfterTheLastPacketStreamsAgainToANewLastPacket) {
  const Bytes file = Uploading(Pattern(5 * 1010 + 100, 4));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token == "LASTXX" && l.lasts == 1) return s.Send(ServerResend(2));
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));

  const std::vector<Bytes> all = PacketsOf(file);
  ASSERT_EQ(log->packets.size(), all.size() + all.size() - 1);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(log->packets[all.size() + i].raw, all[i + 1]) << "resent packet " << i;
  }
  EXPECT_EQ(log->lasts, 2);
  EXPECT_EQ(log->file, file);
}

TEST_F(SendFileTest, ResendNumbersZeroAndTopBitAreIgnored) {
  const Bytes file = Uploading(Pattern(2 * 1010, 5));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      s.Send(ServerResend(0));
                      s.Send(ServerResend(0x80000000u));
                      s.Send(ServerResend(0xFFFFFFFFu));
                      s.Sleep(300);  // room for a wrong resend to show up before the confirmation
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->packets.size(), 3u);
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 18u + 3 * 1024u);
}

TEST_F(SendFileTest, AnEarlyConfirmationStillLetsTheRestGoOut) {
  const Bytes file = Uploading(Pattern(200 * 1010 + 9, 6));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (l.packets.size() == 1) s.Send(TokenBytes("RCVCPL"));
                      return p.token != "LASTXX";
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->packets.size(), PacketsOf(file).size());
  EXPECT_EQ(log->file, file);
}

TEST_F(SendFileTest, TwoUploadsInARowEachWaitForTheirOwnConfirmation) {
  WriteFileBytes(dir_ / "a.bin", Pattern(1500, 1));
  WriteFileBytes(dir_ / "b.bin", Pattern(2500, 2));
  auto first = std::make_shared<UploadLog>();
  auto second = std::make_shared<UploadLog>();
  FakeServer server(Login() + ServeUpload(first) +
                    ServeUpload(second, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token == "LASTXX") s.Sleep(400);  // a late confirmation
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("a.bin"), 0) << g_state.ErrorText;
  ASSERT_EQ(fnSendFile("b.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(first->file, Pattern(1500, 1));
  EXPECT_EQ(second->file, Pattern(2500, 2));
}

// The listener wakes the sender as soon as it has something: with a tick far
// longer than the test may take, a resend request, the confirmation and the
// server's close each still end the wait after the last packet at once. The
// server answers late, so the sender is already waiting.
TEST_F(SendFileTest, TheListenerEndsTheFinalWaitWithoutWaitingForTheTick) {
  struct Case {
    const char* name;
    bool resend_first;
    bool close_instead;
    int result;
  };
  const Case cases[] = {
      {"confirmation", false, false, 0},
      {"resend, then confirmation", true, false, 0},
      {"close", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    UseTestTimeouts();
    SetTimeoutForTest(Timeout::kFinalWaitTick, 120000);
    const Bytes file = Pattern(3 * 1010 + 10, 8);
    WriteFileBytes(dir_ / "up.bin", file);
    auto log = std::make_shared<UploadLog>();
    FakeServer server(Login() +
                      ServeUpload(log,
                                  [c](Session& s, UploadLog& l, const ReceivedPacket& p) {
                                    if (p.token != "LASTXX") return true;
                                    s.Sleep(200);
                                    if (c.close_instead) return false;
                                    if (c.resend_first && l.lasts == 1)
                                      return s.Send(ServerResend(2));
                                    return ConfirmAfterLast(s, l, p);
                                  }) +
                      Conversation{CloseConnection()});
    LogIn(server);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fnSendFile("up.bin"), c.result) << g_state.ErrorText;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(Finish(server));
    if (c.result == 0) {
      EXPECT_EQ(log->file, file);
    }
  }
}

// Refusals and failures before and after the stream: result, ErrorCode,
// ErrorText.
TEST_F(SendFileTest, ARefusedRequestSendsNoPacket) {
  WriteFileBytes(dir_ / "up.bin", Pattern(3000));
  FakeServer server(Login() + Conversation{Expect(18), ReplyToken("ERRPKT"), Hold(300)});
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STREQ(g_state.ErrorText, "[S2002]:rejected from server\n");
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 18u);
}

TEST_F(SendFileTest, AShortReadyAnswerIsTooShort) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  WriteFileBytes(dir_ / "up.bin", Pattern(10));
  FakeServer server(Login() + Conversation{Expect(18),
                                           Reply("\x8A\x8A"
                                                 "SV"),
                                           Hold(1000)});
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STREQ(g_state.ErrorText, "[S2001]:read data and the data length too short\n");
}

TEST_F(SendFileTest, AMissingFileSendsNothing) {
  FakeServer server(Login() + Conversation{Hold(200)});
  LogIn(server);
  g_state.ErrorCode = 0;
  EXPECT_EQ(fnSendFile("no-such-file.bin"), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_EQ(text.rfind("[S1010]:open no-such-file.bin file error:", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(fnSendFile(nullptr), -1);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u);
}

struct EndCase {
  const char* name;
  Conversation end;  // what the server does instead of confirming
  int result;        // 0: any socket error number (reset)
  const char* text;  // the status text the upload leaves (for a reset: its start)
};

// By name: GoogleTest would otherwise print the raw bytes of a case, its
// padding included, which memcheck rightly reports as never written.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SendFileEnds : public SendFileTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SendFileEnds, TheListenerStopsTheUpload) {
  SetTimeoutForTest(Timeout::kRecvPoll, kShortWaitMs);
  WriteFileBytes(dir_ / "up.bin", Pattern(3 * 1010 + 1));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session&, UploadLog&,
                                        const ReceivedPacket& p) { return p.token != "LASTXX"; }) +
                    GetParam().end);
  LogIn(server);
  // Not the login's success text: each way the listener stops has its own.
  const int r = fnSendFile("up.bin");
  const std::string text = g_state.ErrorText;
  if (GetParam().result != 0) {
    EXPECT_EQ(r, GetParam().result);
    EXPECT_EQ(text, GetParam().text);
  } else if (HowAResetReads() == ResetReads::kAsClose) {
    EXPECT_EQ(r, 1);  // this system reports a reset as an orderly close
    EXPECT_EQ(text, "[S2103]:read socket failed \n");
  } else {
    EXPECT_TRUE(r == 10054 || r == 10053) << r;
    EXPECT_EQ(text.rfind(std::string(GetParam().text) + std::to_string(r) + "]:", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_EQ(g_state.ErrorCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SendFileEnds,
    ::testing::Values(EndCase{"closed", {CloseConnection()}, 1, "[S2103]:read socket failed \n"},
                      EndCase{"reset", {ResetConnection()}, 0, "[S2102]:read socket failed : [C"},
                      // A resend request whose number never comes.
                      EndCase{"resend_without_number",
                              {Reply("\x8A\x8A"
                                     "ERRPKT")},
                              1,
                              "[S2004]:resend request from server without "
                              "its block number\n"},
                      // A server that refuses to store the upload: ERRPKT and
                      // its close. The ERRPKT is what the text tells.
                      EndCase{"refused_and_closed",
                              {Reply("\x8A\x8A"
                                     "ERRPKT"),
                               CloseConnection()},
                              1,
                              "[S2004]:resend request from server without "
                              "its block number\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendFileTest, AServerThatStopsReadingEndsTheUploadAfterTheReadTimeOut) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  // Far more than the connection's buffers hold.
  WriteFileBytes(dir_ / "up.bin", Pattern(64u << 20));
  FakeServer server(Login() + Conversation{Expect(18), ReplyToken("SVRRDY"), Pause(5000)});
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), -22);
  EXPECT_EQ(g_state.ErrorCode, 10060);
  EXPECT_STREQ(g_state.ErrorText,
               "[S1011]:send data to server error [C10060]:Connection timed out.\n");
}

TEST_F(SendFileTest, SilenceAfterTheLastPacketEndsAfterTheReadTimeOut) {
  // The read time-out also bounds the wait for the ready answer, which a
  // loaded machine under wine can take a good part of a second to bring; the
  // server holds the line well past it, so only the silence can end the wait.
  SetTimeoutForTest(Timeout::kRecvWait, 2000);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  WriteFileBytes(dir_ / "up.bin", Pattern(100));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session&, UploadLog&,
                                        const ReceivedPacket& p) { return p.token != "LASTXX"; }) +
                    Conversation{Hold(8000)});
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STREQ(g_state.ErrorText, "[S2003]:no answer from server after the last packet\n");
}

TEST_F(SendFileTest, AFailedListenerStartHasItsOwnTextAndSendsNoPacket) {
  WriteFileBytes(dir_ / "up.bin", Pattern(3000));
  FakeServer server(Login() + Conversation{Expect(18), ReplyToken("SVRRDY"), Hold(300)});
  LogIn(server);
  const int number = 8;  // out of memory (Windows); ENOEXEC (POSIX): any number will do
  platform::FailNextThreadStart(number);
  EXPECT_EQ(fnSendFile("up.bin"), -1);
  EXPECT_EQ(g_state.ErrorCode, number);
  const std::string text = g_state.ErrorText;
  const std::string prefix = "[S1014]:start the acknowledgement thread error : ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size() + 1) << "the system's text is missing";
  EXPECT_EQ(text.back(), '\n');
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 18u);
}

// A directory opens on POSIX but reads as no file: refused before the
// request goes out, as a path that cannot be opened is.
TEST_F(SendFileTest, APathThatCannotBeReadAsAFileSendsNothing) {
  std::filesystem::create_directory(dir_ / "folder.bin");
  FakeServer server(Login() + Conversation{Hold(200)});
  LogIn(server);
  g_state.ErrorCode = 0;
  EXPECT_EQ(fnSendFile("folder.bin"), -1);
  const std::string text = g_state.ErrorText;
  const std::string prefix = "[S1010]:open folder.bin file error:";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(g_state.ErrorCode, 0);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u);
}

// A server that asks for the same block again and again: a bounded number
// of repeats is served, the next one ends the upload; a request for a block
// further on starts the count again.
struct RepeatCase {
  const char* name;
  std::vector<std::uint32_t> asks;  // one resend request after each LASTXX, in order
  int result;
};
// By name: GoogleTest would otherwise print the struct's bytes, padding
// included, which memcheck reads as uninitialised.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class SendFileRepeats : public SendFileTest, public ::testing::WithParamInterface<RepeatCase> {};

std::vector<std::uint32_t> Asks(std::initializer_list<std::pair<std::uint32_t, int>> runs) {
  std::vector<std::uint32_t> out;
  for (const auto& [block, times] : runs)
    out.insert(out.end(), static_cast<std::size_t>(times), block);
  return out;
}

TEST_P(SendFileRepeats, EndAfterABoundWithoutProgress) {
  SetTimeoutForTest(Timeout::kRecvPoll, 100);  // the listener sees the stop soon
  const Bytes file = Uploading(Pattern(4 * 1010 + 5, 9));
  const std::vector<std::uint32_t> asks = GetParam().asks;
  auto log = std::make_shared<UploadLog>();
  std::size_t asked = 0;
  FakeServer server(Login() +
                    ServeUpload(log, [&](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      if (asked < asks.size()) return s.Send(ServerResend(asks[asked++]));
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  const int r = fnSendFile("up.bin");
  EXPECT_EQ(r, GetParam().result) << g_state.ErrorText;
  if (GetParam().result == 0) {
    EXPECT_EQ(asked, asks.size());
  } else {
    EXPECT_EQ(g_state.ErrorCode, 1);
    EXPECT_EQ(std::string(g_state.ErrorText), "[S2005]:server keeps asking for block " +
                                                  std::to_string(asks.back()) +
                                                  " again, upload given up after 33 requests\n");
    // The request that ended it was not served.
    EXPECT_EQ(static_cast<std::size_t>(log->lasts), asks.size());
  }
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->file, file);
}

INSTANTIATE_TEST_SUITE_P(Repeats, SendFileRepeats,
                         ::testing::Values(
                             // The first request and 32 repeats of it are served.
                             RepeatCase{"bound_reached", Asks({{2, 33}}), 0},
                             RepeatCase{"bound_passed", Asks({{2, 34}}), -21},
                             // A request for an earlier block is no progress either.
                             RepeatCase{"earlier_blocks", Asks({{3, 1}, {2, 16}, {1, 17}}), -21},
                             // Each step further on starts the count again.
                             RepeatCase{"progress_between",
                                        Asks({{2, 30}, {3, 30}, {4, 30}, {5, 30}}), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the server keeps talking after the last packet, the wait for its
// confirmation goes on, however long it lasts in all.
TEST_F(SendFileTest, AServerThatTalksAfterTheLastPacketIsNotSilent) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  WriteFileBytes(dir_ / "up.bin", Pattern(2 * 1010 + 7));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      for (int i = 0; i < 8; ++i) {
                        s.Sleep(kShortWaitMs / 2);
                        // Requests the upload ignores, but the server speaks.
                        if (!s.Send(ServerResend(0))) return false;
                      }
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->file, Pattern(2 * 1010 + 7));
  EXPECT_EQ(log->lasts, 1);
}

// A slow line: far more of the upload is still on its way when the last
// packet has been handed to the socket than drains within one read
// time-out. Time in which our bytes are still seen leaving is no silence, so
// the upload lasts until the server confirms it.
TEST_F(SendFileTest, ASlowLineThatNeedsLongToDrainIsNotSilence) {
  constexpr int kWaitMs = 700;
  SetTimeoutForTest(Timeout::kRecvWait, kWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  const Bytes file = Uploading(Pattern(8u << 20, 11));
  const std::size_t packets = PacketsOf(file).size();
  // The last 2 MiB, which the connection's buffers hold once the client has
  // sent everything, are read at about 1 MB a second: some 3 read time-outs.
  const std::size_t slow_from = packets - (2u << 20) / kPacket;
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [&](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (l.packets.size() >= slow_from && l.packets.size() % 16 == 0) s.Sleep(16);
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  if (platform::UnsentBytes(g_state.Connection.Socket) < 0) {
    Finish(server);
    GTEST_SKIP() << "this platform cannot tell what of an upload is still on its way";
  }
  EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->packets.size(), packets);
  EXPECT_TRUE(log->file == file);
}

// Bytes that do not leave at all are no sign of life: a server that stops
// reading with much of the upload still buffered is silent all the same.
TEST_F(SendFileTest, BytesThatDoNotLeaveAreSilence) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  WriteFileBytes(dir_ / "up.bin", Pattern(1u << 20, 12));
  FakeServer server(Login() + Conversation{Expect(18), ReplyToken("SVRRDY"), Pause(5000)});
  LogIn(server);
  const auto start = std::chrono::steady_clock::now();
  const int r = fnSendFile("up.bin");
  const auto took = std::chrono::steady_clock::now() - start;
  // Either the buffers held it all and the final wait found the silence, or
  // a send found no room for a read time-out.
  if (r == -21) {
    EXPECT_STREQ(g_state.ErrorText, "[S2003]:no answer from server after the last packet\n");
  } else {
    EXPECT_EQ(r, -22);
    EXPECT_EQ(g_state.ErrorCode, 10060);
  }
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace plk::test
