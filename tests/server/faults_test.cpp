// The fault switches: each does what it says, once switched on, and the
// library recovers byte-exactly from the ones it is meant to survive.
#include <string>
#include <vector>

#include "server/server_test.h"

namespace plk::test {
namespace {

class FaultsTest : public ServerTest {};

TEST_F(FaultsTest, RejectPutRefusesEveryUpload) {
  server::Faults f;
  f.reject_put = true;
  StartServer(f);
  WriteFileBytes(dir_ / "up.bin", Pattern(3000, 1));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_STREQ(g_state.ErrorText, "[S2002]:rejected from server\n");
  fnCloseSocket();
  EXPECT_TRUE(LogSays("refused (--reject-put)"));
  EXPECT_TRUE(Names(Area("inbox")).empty());
}

TEST_F(FaultsTest, NoDataAnswersEveryDownloadWithNoData) {
  server::Faults f;
  f.no_data = true;
  StartServer(f);
  PutInOutbox("doc", Pattern(3000, 1));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_EQ(fnRecvFile("doc", "got.bin"), 2);
  fnCloseSocket();
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"doc"});
}

struct ResendFromCase {
  const char* name;
  std::uint32_t n, m;
  bool asks;
};
void PrintTo(const ResendFromCase& c, std::ostream* os) { *os << c.name; }

class ResendFrom : public FaultsTest, public ::testing::WithParamInterface<ResendFromCase> {};

// A file of four blocks and a LASTXX packet (packet 5). Once packet M has
// arrived in order the server asks once for block N; a raw client that had
// sent everything starts again at N, and the library's upload gets through
// byte for byte.
TEST_P(ResendFrom, AsksOnceForBlockNAfterPacketM) {
  const auto& tc = GetParam();
  server::Faults f;
  f.resend_from = tc.n;
  f.resend_after = tc.m;
  StartServer(f);
  const Bytes file = Pattern(4 * 1010 + 77, 6);
  const auto packets = PacketsOf(file);

  auto c = Uploading("0202020202");

  ASSERT_TRUE(c);
  for (const auto& p : packets) ASSERT_TRUE(c->Send(p));
  if (tc.asks) {
    ASSERT_EQ(c->Read(12), ServerResend(tc.n));
    for (std::size_t i = tc.n - 1; i < packets.size(); ++i) ASSERT_TRUE(c->Send(packets[i]));
  }
  ASSERT_EQ(c->Read(8), TokenBytes("RCVCPL"));
  EXPECT_EQ(ReadFileBytes(Area("inbox") / "0202020202"), file);
  c->Close();

  ASSERT_NO_FATAL_FAILURE(LibUpload(file));
  const auto names = Names(Area("inbox"));
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) EXPECT_EQ(ReadFileBytes(Area("inbox") / name), file) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResendFrom,
                         ::testing::Values(ResendFromCase{"same_block", 2, 2, true},
                                           ResendFromCase{"earlier_block", 1, 3, true},
                                           ResendFromCase{"after_the_last_packet", 2, 5, true},
                                           ResendFromCase{"the_last_packet_again", 5, 5, true},
                                           ResendFromCase{"beyond_the_file", 3, 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class CorruptEvery : public FaultsTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Every Kth new packet goes out damaged; the library asks again each time
// and ends with the file byte for byte.
TEST_P(CorruptEvery, TheLibraryRecoversEveryDamagedPacket) {
  server::Faults f;
  f.corrupt_every = GetParam();
  StartServer(f);
  const Bytes file = Pattern(10 * 1010 + 500, 7);
  PutInOutbox("doc", file);
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  ASSERT_EQ(fnRecvFile("doc", "got.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(ReadFileBytes(dir_ / "got.bin"), file);
  EXPECT_TRUE(LogSays("sending block " + std::to_string(GetParam()) + " with a broken marker"));
  EXPECT_TRUE(LogSays("client asks again for block " + std::to_string(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(K, CorruptEvery, ::testing::Values(1u, 3u, 11u));

// After K packets either way the connection closes: an upload is not
// stored, a download stays in the outbox.
TEST_F(FaultsTest, DropAfterClosesTheConnectionAfterKPackets) {
  server::Faults f;
  f.drop_after = 3;
  StartServer(f);
  const Bytes file = Pattern(5 * 1010, 2);
  {
    auto c = Uploading("0303030303");
    ASSERT_TRUE(c);
    for (const auto& p : PacketsOf(file)) c->Send(p);
    ExpectEndedUnstored(*c, "upload 0303030303 discarded, nothing stored");
  }
  PutInOutbox("doc", file);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("doc")));
  EXPECT_EQ(c->Read(5 * 1024).size(), 3u * 1024);
  EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"doc"});
}

class DropAfter : public FaultsTest, public ::testing::WithParamInterface<std::uint32_t> {};

// A download of a hundred packets dropped after K: exactly the first K
// arrive, whole, wherever K falls among the server's sends.
TEST_P(DropAfter, ADownloadGetsExactlyKPackets) {
  server::Faults f;
  f.drop_after = GetParam();
  StartServer(f);
  const Bytes file = Pattern(100 * 1010 - 1, 3);
  const auto packets = PacketsOf(file);
  PutInOutbox("doc", file);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("doc")));
  Bytes expected;
  for (std::size_t i = 0; i < GetParam(); ++i) expected += packets[i];
  const Bytes got = c->Read(packets.size() * 1024);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"doc"});
}

INSTANTIATE_TEST_SUITE_P(K, DropAfter, ::testing::Values(1u, 63u, 64u, 65u, 99u));

}  // namespace
}  // namespace plk::test
