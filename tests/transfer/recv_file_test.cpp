// Downloads against the fake server: requests byte for byte, damaged and
// out-of-order packets asked for again, and every way a download ends.
#include <filesystem>
#include <string>

#include "status/text.h"
#include "transfer/packet.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

class RecvFileTest : public TransferTest {
 protected:
  bool Exists(const char* name) { return std::filesystem::exists(dir_ / name); }
};

Bytes Request(const std::string& name) { return TokenBytes("GETXXX") + name; }

TEST(ResendField, IsTheExpectedBlocksLowBytesBehindBlanks) {
  struct Case {
    std::uint32_t e;
    Bytes field;
  };
  const Case cases[] = {
      {1, Bytes("\x20\x20\x20\x01", 4)},          {300, Bytes("\x20\x20\x2C\x01", 4)},
      {256, Bytes("\x20\x20\x20\x20", 4)},        {0x01020304, Bytes("\x04\x03\x02\x01", 4)},
      {0x00010203, Bytes("\x20\x03\x02\x01", 4)},
  };
  for (const Case& c : cases) {
    unsigned char out[12];
    BuildResendRequest(out, c.e);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 12), TokenBytes("ERRPKT") + c.field) << c.e;
  }
}

TEST_F(RecvFileTest, AWholeFileArrivesAndIsConfirmed) {
  const Bytes file = Pattern(700 * 1010 + 77, 9);
  Conversation serve = {ExpectBytes(Request("ORDERS"))};
  Bytes stream;
  for (const Bytes& p : PacketsOf(file)) stream += p;
  // Odd pieces, so packets straddle every read of the client.
  serve.push_back(ReplyInPieces(stream, 7777, 0));
  serve.push_back(ExpectBytes(TokenBytes("RCVCPL")));
  FakeServer server(Login() + serve);
  LogIn(server);

  ASSERT_EQ(fnRecvFile("ORDERS", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

TEST_F(RecvFileTest, AnEmptyLastPacketMakesAnEmptyFile) {
  FakeServer server(Login() + Conversation{ExpectBytes(Request("X")), Reply(LastPacket("")),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("X", "in.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Exists("in.bin"));
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), "");
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

TEST_F(RecvFileTest, RepeatsAndGapsAreAnsweredWithAShortResendAndDropped) {
  const Bytes file = Pattern(3 * 1010 + 5, 2);
  const auto p = PacketsOf(file);
  FakeServer server(Login() + Conversation{ExpectBytes(Request("R")), Reply(p[0]), Reply(p[1]),
                                           Reply(p[1]),  // a repeat
                                           ExpectBytes(TokenBytes("ERRPKT")),
                                           Reply(DataPacket(9, Pattern(1010))),  // a gap
                                           ExpectBytes(TokenBytes("ERRPKT")), Reply(p[2]),
                                           Reply(p[3]), ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("R", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

TEST_F(RecvFileTest, DamagedPacketsAreAskedForAgainByNumber) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  const Bytes file = Pattern(2 * 1010 + 1, 4);
  const auto p = PacketsOf(file);
  Bytes bad_marker = p[0];
  bad_marker[1023] = 'x';
  Bytes huge_count = LastPacket(file.substr(2020), 1011);
  FakeServer server(
      Login() +
      Conversation{ExpectBytes(Request("D")), Reply(bad_marker),
                   ExpectBytes(TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x01", 4)), Reply(p[0]),
                   // Part of a packet, then silence until the client gives up
                   // waiting and asks again.
                   Reply(p[1].substr(0, 500)),
                   ExpectBytes(TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x02", 4)), Reply(p[1]),
                   // A count beyond the data field.
                   Reply(huge_count),
                   ExpectBytes(TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x03", 4)), Reply(p[2]),
                   ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("D", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

// A server that goes on streaming after a damaged block: the LASTXX packet
// that was already under way must not end the file short.
TEST_F(RecvFileTest, ALastPacketInFlightWhileABlockIsMissingIsRefused) {
  const Bytes file = Pattern(3 * 1010 + 40, 8);
  const auto p = PacketsOf(file);  // blocks 1..3 and the LASTXX packet
  Bytes bad = p[1];
  bad[1022] = '\0';
  const Bytes resend2 = TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x02", 4);
  const Bytes refuse = TokenBytes("ERRPKT");
  FakeServer server(Login() +
                    Conversation{ExpectBytes(Request("P")), Reply(p[0] + bad + p[2] + p[3]),
                                 ExpectBytes(resend2 + refuse + refuse), Reply(p[1] + p[2] + p[3]),
                                 ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("P", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

TEST_F(RecvFileTest, TheQualifierFollowsASemicolonOnlyWhenSet) {
  FakeServer server(std::vector<Conversation>{
      Login() + Conversation{ExpectBytes(Request("NAME;Q2345678901")), ReplyToken("NODATA")},
      Login() + Conversation{ExpectBytes(Request("NAME")), ReplyToken("NODATA")}});
  LogIn(server);
  CopyText(g_state.GetQualifier, "Q2345678901");
  EXPECT_EQ(fnRecvFile("NAME", "in.bin"), 2);
  fnCloseSocket();
  LogIn(server);
  g_state.GetQualifier[0] = '\0';
  EXPECT_EQ(fnRecvFile("NAME", "in.bin"), 2);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_EQ(server.Connection(1).failure, "");
}

struct EndCase {
  const char* name;
  Conversation after_request;
  int result;
  int error_code;
  const char* text;  // nullptr: not checked
};

class RecvFileEnds : public RecvFileTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecvFileEnds, ResultTextAndThePartialFileIsGone) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  const EndCase& c = GetParam();
  FakeServer server(Login() + Conversation{Expect(9)} + c.after_request);
  LogIn(server);
  CopyText(g_state.ErrorText, "before\n");
  EXPECT_EQ(fnRecvFile("N", "in.bin"), c.result);
  EXPECT_EQ(g_state.ErrorCode, c.error_code);
  if (c.text != nullptr) {
    EXPECT_STREQ(g_state.ErrorText, c.text);
  }
  EXPECT_FALSE(Exists("in.bin"));
}

const Bytes kBlock1 = DataPacket(1, Pattern(1010));

INSTANTIATE_TEST_SUITE_P(
    Ends, RecvFileEnds,
    ::testing::Values(
        EndCase{"no_data", {ReplyToken("NODATA")}, 2, 0, "before\n"},
        EndCase{"refused_after_blocks",
                {Reply(kBlock1), ReplyToken("ERRPKT")},
                -1,
                1,
                "[S2012]:rejected by the server\n"},
        EndCase{"unknown_token", {ReplyToken("SVRRDY")}, -1, 1, "[S2013]:rejected by the server\n"},
        EndCase{"short_token",
                {Reply("\x8A\x8A"
                       "D"),
                 Hold(1500)},
                -21,
                1,
                "[S2011]:read data error, maybe this line busy!!\n"},
        EndCase{
            "closed_before_token", {CloseConnection()}, -21, 1, "[S2103]:read socket failed \n"},
        EndCase{"closed_mid_packet",
                {Reply(kBlock1.substr(0, 8)), CloseConnection()},
                -21,
                1,
                "[S2103]:read socket failed \n"},
        EndCase{
            "silent_after_token", {Reply(kBlock1.substr(0, 8)), Hold(1500)}, -21, 1, "before\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecvFileTest, NothingIsSentWhenTheFileCannotBeMade) {
  FakeServer server(Login() + Conversation{Hold(200)});
  LogIn(server);
  EXPECT_EQ(fnRecvFile("N", "missing-dir/in.bin"), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_EQ(text.rfind("[S2010]:create missing-dir/in.bin file error:", 0), 0u) << text;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u);
}

TEST_F(RecvFileTest, ARequestTooLongForOnePacketIsNotSent) {
  const std::string fits(1023 - 8, 'n');
  const std::string too_long(1024 - 8, 'n');
  FakeServer server(Login() + Conversation{ExpectBytes(Request(fits)), ReplyToken("NODATA")});
  LogIn(server);
  EXPECT_EQ(fnRecvFile(too_long.c_str(), "in.bin"), -1);
  EXPECT_EQ(std::string(g_state.ErrorText).rfind("[S2014]:request name too long", 0), 0u);
  EXPECT_FALSE(Exists("in.bin"));
  EXPECT_EQ(fnRecvFile(nullptr, "in.bin"), -1);
  EXPECT_EQ(fnRecvFile("N", nullptr), -1);
  EXPECT_EQ(fnRecvFile(fits.c_str(), "in.bin"), 2);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
}

}  // namespace
}  // namespace plk::test
