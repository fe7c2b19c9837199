// Downloads: a request name (and qualifier) selects one file of the user's
// outbox, never anything outside it; the client's resend requests are
// served; a confirmed file moves to sent/.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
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

  // A client of alice's that has asked for name, put into her outbox as file
  // first; null when the request could not be sent.
  std::unique_ptr<RawClient> Fetching(const std::string& name, const Bytes& file) {
    PutInOutbox(name, file);
    auto c = LoggedIn();
    if (!c->Send(GetRequest(name))) return nullptr;
    return c;
  }
};

// The packets are exactly those a well-behaved sender makes; after the
// client's RCVCPL the file has moved to sent/, and asking again gives
// NODATA.
TEST_F(DownloadTest, PacketsAreExactAndAConfirmedFileMovesToSent) {
  StartServer();
  const Bytes file = Pattern(2 * 1010 + 1, 4);
  auto c = Fetching("orders.edi", file);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(*c), PacketsOf(file));
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(
      WaitFor([&] { return Names(Area("sent")) == std::vector<std::string>{"orders.edi"}; }));
  EXPECT_EQ(ReadFileBytes(Area("sent") / "orders.edi"), file);
  EXPECT_TRUE(Names(Area("outbox")).empty());
  ASSERT_TRUE(c->Send(GetRequest("orders.edi")));
  EXPECT_EQ(c->Read(8), TokenBytes("NODATA"));
}

class ExactPackets : public DownloadTest, public ::testing::WithParamInterface<std::size_t> {};

// Files of about one, two and three sends' worth of packets, and a packet
// either side: every packet as a well-behaved sender makes it, none missing,
// none twice.
TEST_P(ExactPackets, WhateverTheirNumber) {
  StartServer();
  const Bytes file = Pattern(GetParam(), 9);
  const auto expected = PacketsOf(file);
  PutInOutbox("doc", file);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("doc")));
  const auto got = ReadAll(*c);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("doc delivered"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExactPackets,
                         ::testing::Values(63 * 1010, 64 * 1010 - 1, 64 * 1010, 128 * 1010 + 1,
                                           192 * 1010 + 1009));

// Without the client's confirmation the file stays in the outbox.
TEST_F(DownloadTest, AnUnconfirmedFileStaysInTheOutbox) {
  StartServer();
  auto c = Fetching("a", Pattern(3000, 1));
  ASSERT_TRUE(c);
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

// A request whose bytes come in two pieces, each a prefix that names a
// file of its own: a server that took the first piece for the request
// would send one of them.
class SplitRequestTest : public DownloadTest {
 protected:
  static constexpr const char* kRequest = "ORDERS;QQ";
  void PutFiles() {
    PutInOutbox("QQ/ORDERS", real_);
    PutInOutbox("ORD", Pattern(1500, 2));
    PutInOutbox("ORDERS", Pattern(1600, 3));
    PutInOutbox("Q/ORDERS", Pattern(1700, 4));
  }
  const Bytes real_ = Pattern(2 * 1010 + 17, 1);
};

struct SplitCase {
  std::size_t cut;  // bytes of the request's text in the first piece
  int pause_ms;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << "cut after " << c.cut << ", " << c.pause_ms << " ms";
}

class SplitRequest : public SplitRequestTest, public ::testing::WithParamInterface<SplitCase> {};

// The second piece a short while behind the first, as a write cut up on
// its way arrives: the request is read whole, wherever the cut.
TEST_P(SplitRequest, IsReadWholeWhenTheRestFollowsClosely) {
  // The rest comes within the request's grace, which a loaded machine must
  // not be able to overrun between two sends: the shipped few milliseconds
  // are a tuning, the reading of a request cut anywhere is what is tested.
  server::Config config = BaseConfig();
  config.request_grace_ms = 1000;
  StartServer(config);
  PutFiles();
  auto c = LoggedIn();
  c->SendEachAtOnce();
  const Bytes request = GetRequest(kRequest);
  const std::size_t cut = 8 + GetParam().cut;
  ASSERT_TRUE(c->Send(request.substr(0, cut)));
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().pause_ms));
  ASSERT_TRUE(c->Send(request.substr(cut)));
  const Bytes got = FileOf(ReadAll(*c));
  ASSERT_TRUE(got == real_) << "got " << got.size() << " bytes, not the " << real_.size()
                            << " of QQ/ORDERS";
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("QQ/ORDERS delivered"));
}

// Cuts: after the token, inside the name, before and after the ";", inside
// the qualifier.
INSTANTIATE_TEST_SUITE_P(Cuts, SplitRequest,
                         ::testing::Values(SplitCase{0, 0}, SplitCase{3, 0}, SplitCase{6, 0},
                                           SplitCase{7, 0}, SplitCase{8, 0}, SplitCase{0, 1},
                                           SplitCase{3, 1}, SplitCase{6, 1}, SplitCase{7, 1},
                                           SplitCase{8, 1}));

// The outbox holds INV1 only and the request is INV10, cut anywhere, its
// second piece close behind the first: the request is read whole and
// answered NODATA, never with INV1, wherever the cut.
TEST_F(DownloadTest, ARequestCutAtAnyByteIsNotTakenForAShorterName) {
  server::Config config = BaseConfig();
  // Longer than any pause between two sends on a loaded machine.
  config.request_grace_ms = 1000;
  StartServer(config);
  PutInOutbox("INV1", Pattern(1500, 1));
  auto c = LoggedIn();
  c->SendEachAtOnce();
  const Bytes request = GetRequest("INV10");
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(c->Send(request.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c->Send(request.substr(cut)));
    ASSERT_EQ(c->Read(8), TokenBytes("NODATA"));
  }
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"INV1"});
  EXPECT_EQ(Log().find("sending outbox/alice/INV1"), std::string::npos);
}

// Polls of an outbox that has stayed as it was are answered from a kept
// listing; a file put in afterwards is seen at once all the same, for its
// own request and for one cut before its last byte.
TEST_F(DownloadTest, AFileNewToAQuietOutboxIsSeenByTheNextRequest) {
  server::Config config = BaseConfig();
  config.request_grace_ms = 1000;
  StartServer(config);
  PutInOutbox("Q/OLD", Pattern(10, 1));
  PutInOutbox("OLD", Pattern(10, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the outbox is quiet
  auto c = LoggedIn();
  c->SendEachAtOnce();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->Send(GetRequest("NEW")));
    ASSERT_EQ(c->Read(8), TokenBytes("NODATA"));
  }
  for (const char* name : {"NEW2", "Q/NEW3"}) {
    SCOPED_TRACE(name);
    PutInOutbox(name, Pattern(1500, 2));
    const std::string request = std::string(name) == "NEW2" ? "NEW2" : "NEW3;Q";
    ASSERT_TRUE(c->Send(GetRequest(request.substr(0, 3))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c->Send(request.substr(3)));
    ASSERT_EQ(FileOf(ReadAll(*c)), Pattern(1500, 2));
    ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// A client that stops mid-request and waits is answered for what it has
// sent. The rest, when it comes after all, cannot be an answer to a packet:
// the connection ends and nothing is taken as delivered.
TEST_F(SplitRequestTest, AClientThatWaitsMidRequestIsAnsweredForWhatItSent) {
  StartServer();
  PutFiles();
  auto c = LoggedIn();
  c->SendEachAtOnce();
  const Bytes request = GetRequest(kRequest);
  ASSERT_TRUE(c->Send(request.substr(0, 8 + 3)));
  const Bytes got = FileOf(ReadAll(*c));
  ASSERT_TRUE(got == Pattern(1500, 2)) << "got " << got.size() << " bytes, not the 1500 of ORD";
  ASSERT_TRUE(c->Send(request.substr(8 + 3)));
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("download of ORD ended: unexpected message"));
  EXPECT_TRUE(Names(Area("sent")).empty());
}

struct PollCase {
  const char* first;  // the request's text as it comes first
  const char* rest;   // what follows after a pause: "" for nothing
  const char* file;   // the file that is sent then, "" for NODATA at once
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.first << " + " << c.rest; }

class Poll : public DownloadTest, public ::testing::WithParamInterface<PollCase> {};

// A request that no later byte could make name a file is answered NODATA
// at once, however long the request's grace; one that could still grow
// into a file's name waits for the rest, which then selects that file.
TEST_P(Poll, IsAnsweredAtOnceWhenNoFileCanBeMeant) {
  const bool waits = *GetParam().file != 0;
  server::Config config = BaseConfig();
  // Long enough that the rest of a request surely comes within it.
  config.request_grace_ms = waits ? 2000 : 4 * kTestWaitMs;
  config.idle_timeout_ms = 8 * kTestWaitMs;
  StartServer(config);
  PutInOutbox("ORDERS", Pattern(1500, 1));
  PutInOutbox("Q/INV", Pattern(2500, 2));
  PutInOutbox("bobs", Pattern(10, 3), "bob");
  auto c = LoggedIn();
  c->SendEachAtOnce();
  ASSERT_TRUE(c->Send(GetRequest(GetParam().first)));
  if (!waits) {
    EXPECT_EQ(c->Read(8), TokenBytes("NODATA"));
    return;
  }
  EXPECT_EQ(c->Read(8, 200), "");
  ASSERT_TRUE(c->Send(GetParam().rest));
  const std::string file = GetParam().file;
  EXPECT_EQ(FileOf(ReadAll(*c)), file == "ORDERS" ? Pattern(1500, 1) : Pattern(2500, 2));
}

INSTANTIATE_TEST_SUITE_P(Requests, Poll,
                         ::testing::Values(PollCase{"NONE", "", ""}, PollCase{"ORDERSX", "", ""},
                                           PollCase{"ORDERS;Q", "", ""}, PollCase{"INV;R", "", ""},
                                           PollCase{"INV;QQ", "", ""}, PollCase{"bobs", "", ""},
                                           PollCase{"ORDER", "S", "ORDERS"},
                                           PollCase{"INV", ";Q", "Q/INV"},
                                           PollCase{"INV;", "Q", "Q/INV"}));

// A writer that appends to a file of the outbox while hosts poll for it:
// the file is not offered until it has stayed unchanged for the settle
// time, and then it is offered whole.
TEST_F(DownloadTest, AFileStillBeingWrittenIsOfferedOnlyOnceWhole) {
  server::Config config = BaseConfig();
  config.settle_ms = 1000;
  StartServer(config);
  const auto path = Area("outbox") / "doc";
  std::filesystem::create_directories(path.parent_path());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{0};
  Bytes whole;
  std::thread writer([&] {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (unsigned i = 0; !stop.load() && i < 2000; ++i) {
      const Bytes chunk = Pattern(1000, i);
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      std::fflush(f);
      whole += chunk;
      written.store(whole.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fclose(f);
  });
  EXPECT_TRUE(WaitFor([&] { return written.load() >= 4000; }));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_EQ(fnRecvFile("doc", "got.bin"), 2) << g_state.ErrorText;
  fnCloseSocket();
  stop.store(true);
  writer.join();
  EXPECT_TRUE(LogSays("outbox/alice/doc is still changing: not offered yet, NODATA"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "got.bin"));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  ASSERT_EQ(fnRecvFile("doc", "got.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_TRUE(ReadFileBytes(dir_ / "got.bin") == whole);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Area("sent") / "doc"); }));
}

// A producer that keeps its file open and pauses between writes for
// longer than the settle time: while it holds the file, a request gets
// NODATA, and once it has closed the file the whole of it is offered.
TEST_F(DownloadTest, AFileHeldOpenForWritingIsNotOfferedWhateverThePause) {
  StartServer();  // settle time 0: every pause is longer
  const auto path = Area("outbox") / "gen";
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const Bytes first = Pattern(5000, 1), second = Pattern(5000, 2);
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(GetRequest("gen")));
  EXPECT_EQ(c->Read(8), TokenBytes("NODATA"));
  EXPECT_TRUE(LogSays("outbox/alice/gen is held open for writing: not offered yet, NODATA"));
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);
  ASSERT_TRUE(c->Send(GetRequest("gen")));
  EXPECT_TRUE(FileOf(ReadAll(*c)) == first + second);
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Area("sent") / "gen"); }));
  EXPECT_TRUE(ReadFileBytes(Area("sent") / "gen") == first + second);
}

// A writer that opens the file after it was offered and before the client
// confirms it: the file stays in the outbox, where what the writer adds is
// offered with it later, not moved to sent/ under the writer's hands.
TEST_F(DownloadTest, AFileAWriterOpensBeforeTheConfirmationStaysInTheOutbox) {
  StartServer();
  const Bytes file = Pattern(3000, 5);
  auto c = Fetching("gen", file);
  ASSERT_TRUE(c);
  EXPECT_TRUE(FileOf(ReadAll(*c)) == file);
  const int fd = ::open((Area("outbox") / "gen").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("a writer holds the file open; left in the outbox"));
  ::close(fd);
  EXPECT_TRUE(Names(Area("sent")).empty());
  EXPECT_TRUE(ReadFileBytes(Area("outbox") / "gen") == file);
}

struct ChangeCase {
  const char* name;
  bool before_the_end;  // the file changes before its LASTXX packet is made
  bool grows;           // appended to; else overwritten in place, same size
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedWhileSent : public DownloadTest, public ::testing::WithParamInterface<ChangeCase> {};

// A file that changes while it is sent is never taken as delivered: before
// its end the download ends with ERRPKT instead of the LASTXX packet, so
// the client keeps nothing; after it the confirmation does not move it to
// sent/. Either way it stays in the outbox to be offered again.
TEST_P(ChangedWhileSent, StaysInTheOutbox) {
  StartServer();
  // More than the sockets buffer on their way, so the server is still
  // sending when the file changes.
  const Bytes file = Pattern(32u << 20, 7);
  auto c = Fetching("doc", file);
  ASSERT_TRUE(c);
  auto change = [&] {
    // The file system's clock may tick in steps of some milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FILE* f = std::fopen((Area("outbox") / "doc").c_str(), GetParam().grows ? "ab" : "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("changed", f);
    std::fclose(f);
  };
  ASSERT_EQ(c->Read(1024).size(), 1024u);
  if (GetParam().before_the_end) change();
  Bytes last;
  for (;;) {
    const Bytes p = c->Read(1024);
    if (p.size() != 1024 || p.substr(0, 8) == TokenBytes("LASTXX")) {
      last = p;
      break;
    }
  }
  if (GetParam().before_the_end) {
    EXPECT_TRUE(last == TokenBytes("ERRPKT")) << "the stream ended with " << last.size()
                                              << " bytes: " << server::Printable(last.substr(0, 8));
    EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
    EXPECT_TRUE(LogSays("download of doc ended: the file changed while it was sent"));
  } else {
    ASSERT_EQ(last.size(), 1024u);
    change();
    ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
    EXPECT_TRUE(
        LogSays("doc delivered; the file changed after it was offered; left in the outbox"));
  }
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"doc"});
  EXPECT_TRUE(Names(Area("sent")).empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileSent,
                         ::testing::Values(ChangeCase{"GrowsMidStream", true, true},
                                           ChangeCase{"OverwrittenMidStream", true, false},
                                           ChangeCase{"GrowsBeforeTheConfirmation", false, true},
                                           ChangeCase{"OverwrittenBeforeTheConfirmation", false,
                                                      false}));

// A file being sent is claimed by its download: another connection that
// asks for it meanwhile gets NODATA, and gets the file once the first
// download has ended without a confirmation.
TEST_F(DownloadTest, AFileBeingSentIsClaimedUntilItsDownloadEnds) {
  StartServer();
  const Bytes file = Pattern(3 * 1010 + 4, 2);
  auto first = Fetching("doc", file);
  ASSERT_TRUE(first);
  ASSERT_EQ(FileOf(ReadAll(*first)), file);
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_EQ(fnRecvFile("doc", "got.bin"), 2) << g_state.ErrorText;
  EXPECT_TRUE(LogSays("outbox/alice/doc is being sent on another connection: NODATA"));
  first->Close();
  EXPECT_TRUE(LogSays("download of doc ended"));
  EXPECT_EQ(fnRecvFile("doc", "got.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(ReadFileBytes(dir_ / "got.bin"), file);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Area("sent") / "doc"); }));
}

// Many connections ask for one file at the same moment: exactly one of
// them receives and confirms it, every other one gets NODATA.
TEST_F(DownloadTest, OfConcurrentRequestsForOneFileOnlyOneGetsIt) {
  constexpr int kClients = 32;
  server::Config config = BaseConfig();
  config.max_clients = kClients;
  StartServer(config);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "doc" + std::to_string(round);
    PutInOutbox(name, Pattern(2 * 1010 + 1, static_cast<unsigned>(round)));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(LoggedIn());
    std::atomic<int> ready{0}, delivered{0}, nodata{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
      threads.emplace_back([&, c = client.get()] {
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        if (!c->Send(GetRequest(name))) return;
        const Bytes head = c->Read(8);
        if (head == TokenBytes("NODATA")) {
          ++nodata;
          return;
        }
        Bytes rest = c->Read(3 * 1024 - 8);
        if (rest.size() != 3 * 1024 - 8 || !c->Send(TokenBytes("RCVCPL"))) return;
        ++delivered;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(nodata.load(), kClients - 1);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Area("sent") / name); }));
    EXPECT_FALSE(std::filesystem::exists(Area("sent") / (name + "-1")));
  }
}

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
  auto c = Fetching("f", file);
  ASSERT_TRUE(c);
  ASSERT_EQ(ReadAll(*c), expected);
  ASSERT_TRUE(c->Send(ClientResend(3)));
  for (std::size_t i = 2; i < expected.size(); ++i) EXPECT_EQ(c->Read(1024), expected[i]);
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("f delivered, moved to sent/alice/f"));
}

// The field cannot tell every block apart (E = 288 and E = 1 share
// 20 20 20 01). A block the server damaged itself is resent exactly, and a
// field that fits several blocks is never taken for one before the block
// the client has been seen to expect.
TEST_F(DownloadTest, AnAmbiguousFieldGoesBackNoFurtherThanNeeded) {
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
  // Once more with nothing damaged: the client was at 288, so not block 1.
  ASSERT_TRUE(c->Send(ClientResend(288)));
  for (std::size_t i = 287; i < expected.size(); ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("big delivered"));
}

// A client that receives as the library does: it takes block E when it
// comes whole, answers a damaged packet with the 12-byte request for E and
// any other whole packet with the 8-byte ERRPKT, and takes the LASTXX
// packet only when no block is missing. fault may change the nth packet it
// reads (from 0) before it looks at it.
struct Received {
  Bytes file;
  bool confirmed = false;
  std::vector<std::uint32_t> numbers;  // of every packet read, 0 for a damaged one
};

Received ReceiveAsTheLibrary(RawClient& c, const std::function<void(int, Bytes&)>& fault,
                             int ms = 2000) {
  Received out;
  std::uint32_t e = 1;
  bool missing = false;
  for (int n = 0; n < 100000; ++n) {
    Bytes p = c.Read(1024, ms);
    if (p.size() != 1024) return out;
    fault(n, p);
    const bool last = p.substr(0, 8) == TokenBytes("LASTXX");
    const std::uint32_t number = NumberOf(p);
    const bool damaged = p.substr(1022) != "\x8F\x8F" || (last && number > 1010);
    out.numbers.push_back(damaged ? 0 : number);
    if (!last && ((damaged && number >= e) || (!damaged && number > e))) missing = true;
    if (damaged) {
      if (!c.Send(ClientResend(e))) return out;
    } else if (last && !missing) {
      out.file += p.substr(12, number);
      out.confirmed = c.Send(TokenBytes("RCVCPL"));
      return out;
    } else if (last || number != e) {
      if (!c.Send(TokenBytes("ERRPKT"))) return out;
    } else {
      out.file += p.substr(12, 1010);
      ++e;
      missing = false;
    }
  }
  return out;
}

// A block whose number arrives damaged is refused by the client with the
// 8-byte ERRPKT, as is everything after it. The server does not wait for
// ever: it probes with one damaged packet, learns from the answer that the
// client still expects block 5, and sends from exactly there.
TEST_F(DownloadTest, AnEightByteRefusalIsAnsweredFromTheBlockTheClientLacks) {
  StartServer();
  const Bytes file = Pattern(30 * 1010 + 77, 3);
  auto c = Fetching("doc", file);
  ASSERT_TRUE(c);
  const Received got = ReceiveAsTheLibrary(*c, [](int n, Bytes& p) {
    if (n == 4) p[11] ^= 0x08;  // block 5 reads as block 13
  });
  ASSERT_TRUE(got.confirmed) << "the download stalled after " << got.numbers.size() << " packets";
  EXPECT_EQ(got.file, file);
  // Whatever went out before the server read the refusal, then the probe,
  // then block 5 onward: nothing sent again that the client already held.
  const auto probe = std::find(got.numbers.begin(), got.numbers.end(), 0u);
  ASSERT_NE(probe, got.numbers.end());
  EXPECT_EQ(got.numbers.end() - probe, 1 + 27);
  EXPECT_EQ(probe[1], 5u);
  EXPECT_TRUE(LogSays("client asks again for block 5"));
  EXPECT_TRUE(LogSays("doc delivered"));
}

// The same when faults keep coming while the server recovers: the damaged
// numbers, a damaged packet and a damaged probe answer on the way; the file
// arrives whole.
TEST_F(DownloadTest, RefusalsAndDamageTogetherStillEndWithTheWholeFile) {
  StartServer();
  const Bytes file = Pattern(40 * 1010 + 5, 4);
  auto c = Fetching("doc", file);
  ASSERT_TRUE(c);
  const Received got = ReceiveAsTheLibrary(*c, [](int n, Bytes& p) {
    if (n == 2 || n == 20) p[11] ^= 0x01;
    if (n == 45) p[1023] = 0;
  });
  ASSERT_TRUE(got.confirmed) << "the download stalled after " << got.numbers.size() << " packets";
  EXPECT_EQ(got.file, file);
}

// A client that answers every packet with ERRPKT and never says which
// block it wants cannot hold the server: the download ends, and the file
// stays in the outbox.
TEST_F(DownloadTest, AClientThatOnlyRefusesIsGivenUp) {
  StartServer();
  auto c = Fetching("doc", Pattern(3 * 1010, 5));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Read(1024).size(), 1024u);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    if (!c->Send(TokenBytes("ERRPKT"))) closed = true;
    const Bytes b = c->Read(1024, 20);
    (void)b;
  }
  EXPECT_TRUE(closed || c->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("download of doc ended")) << Log();
  EXPECT_EQ(Names(Area("outbox")), std::vector<std::string>{"doc"});
}

// A client whose answers do not add up (it left a refused packet
// unanswered) still gets the block its last request names, once it has
// fallen silent.
TEST_F(DownloadTest, AProbeAnswerThatDoesNotAddUpIsStillHonoured) {
  StartServer();
  const Bytes file = Pattern(6 * 1010 + 9, 6);
  const auto expected = PacketsOf(file);
  auto c = Fetching("doc", file);
  ASSERT_TRUE(c);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  ASSERT_TRUE(c->Send(TokenBytes("ERRPKT")));  // one answer for blocks 3 to 6 and the LASTXX
  const Bytes probe = c->Read(1024);
  ASSERT_EQ(probe.size(), 1024u);
  EXPECT_NE(probe.substr(1022), "\x8F\x8F");
  ASSERT_TRUE(c->Send(ClientResend(3)));
  for (std::size_t i = 2; i < expected.size(); ++i) ASSERT_EQ(c->Read(1024), expected[i]) << i;
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL")));
  EXPECT_TRUE(LogSays("doc delivered"));
}

}  // namespace
}  // namespace plk::test
