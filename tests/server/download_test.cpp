// Downloads: a request name (and qualifier) selects one file of the user's
// outbox, never anything outside it; the client's resend requests are
// served; a confirmed file moves to sent/.
#include <unistd.h>

#include <string>
#include <vector>

#include "server/server_test.h"
#include "status/text.h"

namespace plk::test {
namespace {

class DownloadTest : public ServerTest {
 protected:
  // Reads packets until (and with) the LASTXX packet.
  static std::vector<Bytes> ReadAll(RawClient& c) {
    std::vector<Bytes> packets;
    for (;;) {
      Bytes p = c.Read(1024);
      if (p.size() != 1024) {
        ADD_FAILURE() << "packet " << packets.size() << " came short: " << p.size();
        return packets;
      }
      packets.push_back(p);
      if (p.substr(0, 8) == TokenBytes("LASTXX")) return packets;
    }
  }
};

// The packets are exactly those a well-behaved sender makes; after the
// client's RCVCPL the file has moved to sent/, and asking again gives
// NODATA.
TEST_F(DownloadTest, PacketsAreExactAndAConfirmedFileMovesToSent) {
  StartServer();
  const Bytes file = Pattern(2 * 1010 + 1, 4);
  PutInOutbox("orders.edi", file);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("orders.edi")));
  EXPECT_EQ(ReadAll(*c), PacketsOf(file));
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(
      WaitFor([&] { return Names(Area("sent")) == std::vector<std::string>{"orders.edi"}; }));
  EXPECT_EQ(ReadFileBytes(Area("sent") / "orders.edi"), file);
  EXPECT_TRUE(Names(Area("outbox")).empty());
  ASSERT_TRUE(c->Send(GetRequest("orders.edi")));
  EXPECT_EQ(c->Read(8), TokenBytes("NODATA"));
}

// Without the client's confirmation the file stays in the outbox.
TEST_F(DownloadTest, AnUnconfirmedFileStaysInTheOutbox) {
  StartServer();
  PutInOutbox("a", Pattern(3000, 1));
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("a")));
  EXPECT_EQ(ReadAll(*c).size(), 3u);
  c->Close();
  EXPECT_TRUE(LogSays("connection closed"));
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"a"});
  EXPECT_TRUE(Names(Area("sent")).empty());
}

struct SizeCase {
  std::size_t size;
  const char* qualifier;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes;" << c.qualifier; }

class LibraryDownload : public DownloadTest, public ::testing::WithParamInterface<SizeCase> {};

// The library's download gets the file byte for byte; a qualifier selects
// the outbox's folder of that name.
TEST_P(LibraryDownload, GetsTheFileByteForByte) {
  StartServer();
  const Bytes file = Pattern(GetParam().size, 5);
  const std::string q = GetParam().qualifier;
  PutInOutbox(q.empty() ? "doc" : q + "/doc", file);
  PutInOutbox("decoy", Pattern(10, 6));
  CopyText(g_state.GetQualifier, q.c_str());
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  ASSERT_EQ(fnRecvFile("doc", "got.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(ReadFileBytes(dir_ / "got.bin"), file);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Area("sent") / q / "doc"); }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LibraryDownload,
                         ::testing::Values(SizeCase{0, ""}, SizeCase{1010, ""},
                                           SizeCase{5000, "ORDERS"}, SizeCase{300 * 1010 + 3, ""}));

// NODATA, for the library a result of 2, whenever the outbox holds no
// regular file of that name for this user.
TEST_F(DownloadTest, NoSuchFileGivesNoData) {
  StartServer();
  PutInOutbox("bobs", Pattern(10, 1), "bob");
  std::filesystem::create_directories(Area("outbox") / "folder");
  WriteFileBytes(dir_ / "outside", "secret");
  std::filesystem::create_symlink(dir_ / "outside", Area("outbox") / "link");
  PutInOutbox("Q/inq", "x");
  for (const char* name : {"missing", "bobs", "folder", "link", "inq", "inq;R"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
    EXPECT_EQ(fnRecvFile(name, "got.bin"), 2);
    fnCloseSocket();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "got.bin"));
  }
}

// A name or qualifier that is not one plain name is refused with ERRPKT,
// reaches nothing, and the connection still serves the next request.
TEST_F(DownloadTest, ANameThatCouldLeaveTheOutboxIsRefused) {
  StartServer();
  PutInOutbox("ok", "fine");
  WriteFileBytes(dir_ / "root" / "outbox" / "top", "above");
  const Bytes names[] = {
      "../bob/x",      "..", ".",     "/etc/passwd", "a/b", "a\\b", ".hidden", Bytes("ok\0x", 4),
      "ok\n",          "",   "ok;..", "ok;a/b",      "ok;", "ok;.", "../top",  "..;ok",
      Bytes(1016, 'n')};
  for (const Bytes& name : names) {
    SCOPED_TRACE(Bytes("name: ") + name);
    auto c = LoggedIn();
    ASSERT_TRUE(c->Send(GetRequest(name)));
    EXPECT_EQ(c->Read(8), TokenBytes("ERRPKT"));
    if (name.size() <= 1015) {
      ASSERT_TRUE(c->Send(GetRequest("ok")));
      EXPECT_EQ(FileOf(ReadAll(*c)), "fine");
    }
  }
  EXPECT_TRUE(Names(Area("sent")).empty());
}

// The client's 12-byte request names the block it expects in its own
// field; the server goes back to that block and sends on to a new LASTXX.
TEST_F(DownloadTest, AClientResendRequestSendsFromItsBlockAgain) {
  StartServer();
  const Bytes file = Pattern(4 * 1010 + 9, 2);
  const auto expected = PacketsOf(file);
  PutInOutbox("f", file);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("f")));
  ASSERT_EQ(ReadAll(*c), expected);
  ASSERT_TRUE(c->Send(ClientResend(3)));
  for (std::size_t i = 2; i < expected.size(); ++i) EXPECT_EQ(c->Read(1024), expected[i]);
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("f delivered, moved to sent/alice/f"));
}

// The field cannot tell every block apart (E = 288 and E = 1 share
// 20 20 20 01): without a block it knows to be damaged, the server takes
// the earliest that fits, which the client can always use; a block it sent
// damaged itself is resent exactly. Repeats the client drops (8-byte
// ERRPKT) do not disturb the download.
TEST_F(DownloadTest, AnAmbiguousFieldGoesBackToTheEarliestFittingBlock) {
  const Bytes file = Pattern(300 * 1010, 8);
  const auto expected = PacketsOf(file);
  PutInOutbox("big", file);
  server::Faults faults;
  faults.corrupt_every = 288;
  StartServer(faults);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("big")));
  for (std::size_t i = 0; i < 287; ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  const Bytes damaged = c->Read(1024);
  EXPECT_NE(damaged.substr(1022), "\x8F\x8F");
  EXPECT_EQ(damaged.substr(0, 1022), expected[287].substr(0, 1022));
  ASSERT_TRUE(c->Send(ClientResend(288)));
  for (std::size_t i = 287; i < expected.size(); ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  // Now nothing is damaged: the same field means block 1.
  ASSERT_TRUE(c->Send(ClientResend(288)));
  ASSERT_EQ(c->Read(1024), expected[0]);
  ASSERT_TRUE(c->Send(TokenBytes("ERRPKT")));  // "not the block I expect"
  for (std::size_t i = 1; i < expected.size(); ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("the client dropped 1 packets it did not expect"));
  EXPECT_TRUE(LogSays("big delivered"));
}

}  // namespace
}  // namespace plk::test
