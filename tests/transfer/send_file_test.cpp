// Uploads against the fake server: packets byte for byte, resend requests,
// early and missing confirmations, refusals and broken connections.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

class SendFileTest : public TransferTest {};

struct SizeCase {
  const char* name;
  std::size_t size;
};

class SendFileSizes : public SendFileTest, public ::testing::WithParamInterface<SizeCase> {};

// Every packet goes out exactly as a well-behaved sender builds it,
// whatever the file's size against block and coalescing boundaries.
TEST_P(SendFileSizes, PacketsAreExactAndTheFileArrivesWhole) {
  const Bytes file = Pattern(GetParam().size, 7);
  WriteFileBytes(dir_ / "up.bin", file);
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
                                           SizeCase{"one_batch", 64 * 1010},
                                           SizeCase{"batch_and_a_bit", 64 * 1010 + 5},
                                           SizeCase{"many_batches", 300 * 1010 + 1009}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendFileTest, AResendMidStreamSendsFromThatBlockOn) {
  const Bytes file = Pattern(400 * 1010 + 33, 3);
  WriteFileBytes(dir_ / "up.bin", file);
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
  const Bytes file = Pattern(5 * 1010 + 100, 4);
  WriteFileBytes(dir_ / "up.bin", file);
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
  const Bytes file = Pattern(2 * 1010, 5);
  WriteFileBytes(dir_ / "up.bin", file);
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
  const Bytes file = Pattern(200 * 1010 + 9, 6);
  WriteFileBytes(dir_ / "up.bin", file);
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
  Step end;    // what the server does instead of confirming
  int result;  // 0: any socket error number (reset)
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
                    Conversation{GetParam().end});
  LogIn(server);
  const int r = fnSendFile("up.bin");
  if (GetParam().result != 0) {
    EXPECT_EQ(r, GetParam().result);
  } else if (HowAResetReads() == ResetReads::kAsClose) {
    EXPECT_EQ(r, 1);  // this system reports a reset as an orderly close
  } else {
    EXPECT_TRUE(r == 10054 || r == 10053) << r;
  }
  EXPECT_EQ(g_state.ErrorCode, 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, SendFileEnds,
                         ::testing::Values(EndCase{"closed", CloseConnection(), 1},
                                           EndCase{"reset", ResetConnection(), 0},
                                           // A resend request whose number never comes.
                                           EndCase{"resend_without_number",
                                                   Reply("\x8A\x8A"
                                                         "ERRPKT"),
                                                   1}),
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
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 100);
  WriteFileBytes(dir_ / "up.bin", Pattern(100));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session&, UploadLog&,
                                        const ReceivedPacket& p) { return p.token != "LASTXX"; }) +
                    Conversation{Hold(3000)});
  LogIn(server);
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STREQ(g_state.ErrorText, "[S2003]:no answer from server after the last packet\n");
}

}  // namespace
}  // namespace plk::test
