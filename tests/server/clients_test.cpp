// Many clients at once, the bound on their number, clients that vanish or
// fall silent.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plinkard-server/net.h"
#include "server/server_test.h"

namespace plk::test {
namespace {

class ClientsTest : public ServerTest {};

// Uploads from several clients run side by side while one client sits in a
// download without reading and another says nothing, neither of them
// dropped for a minute: every upload is stored whole, each under its own
// stamp.
TEST_F(ClientsTest, ClientsAreServedSideBySideWhateverTheOthersDo) {
  server::Config config = BaseConfig();
  config.idle_timeout_ms = 60000;
  StartServer(config);
  PutInOutbox("big", Pattern(3 << 20, 1));
  auto stalled = LoggedIn();
  ASSERT_TRUE(stalled->Send(GetRequest("big")));  // and never reads
  auto silent = LoggedIn();

  constexpr int kClients = 6;
  std::vector<Bytes> files;
  for (int i = 0; i < kClients; ++i) files.push_back(Pattern(40 * 1010 + 13 * i, 10 + i));
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      RawClient c(Port());
      if (c.LogIn(i % 2 ? "bob" : "alice", i % 2 ? "pw" : "secret") != TokenBytes("RIGHTX")) return;
      if (!c.Send(PutRequest("050505050" + std::to_string(i)))) return;
      if (c.Read(8) != TokenBytes("SVRRDY")) return;
      for (const auto& p : PacketsOf(files[static_cast<std::size_t>(i)])) c.Send(p);
      if (c.Read(8) == TokenBytes("RCVCPL")) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), kClients);
  for (int i = 0; i < kClients; ++i) {
    const auto path = Area("inbox", i % 2 ? "bob" : "alice") / ("050505050" + std::to_string(i));
    EXPECT_EQ(ReadFileBytes(path), files[static_cast<std::size_t>(i)]) << i;
  }
}

// Beyond the bound a connection waits, its login unanswered, until a client
// leaves; then it is served. A library host sees a slow login, not a
// refusal.
TEST_F(ClientsTest, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
  server::Config config = BaseConfig();
  config.max_clients = 2;
  StartServer(config);
  auto first = LoggedIn();
  auto second = LoggedIn();
  RawClient third(Port());
  ASSERT_TRUE(third.Send(LoginRequestBytes("alice", "secret")));
  EXPECT_EQ(third.Read(8, 500), "");
  EXPECT_TRUE(LogSays("waits for a free slot: 2 clients already"));
  first->Close();
  EXPECT_EQ(third.Read(8), TokenBytes("RIGHTX"));

  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second->Close();
  });
  EXPECT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  leave.join();
  fnCloseSocket();
}

// One more than the queue holds is refused at once with ERRPKT in place of
// a login answer, and so is one whose wait has passed; both connections
// end. A waiting client that leaves frees its place in the queue.
TEST_F(ClientsTest, BeyondTheQueueAndAfterTheWaitAConnectionIsRefused) {
  server::Config config = BaseConfig();
  config.max_clients = 1;
  config.max_waiting = 1;
  config.wait_ms = 800;
  StartServer(config);
  auto first = LoggedIn();
  {
    RawClient leaves(Port());
    EXPECT_TRUE(LogSays("waits for a free slot"));
  }
  EXPECT_TRUE(LogSays("closed while it waited"));
  RawClient waits(Port());
  ASSERT_TRUE(waits.Send(LoginRequestBytes("alice", "secret")));
  EXPECT_TRUE(LogSays("#3] connection from"));
  RawClient beyond(Port());
  EXPECT_EQ(beyond.LogIn(), TokenBytes("ERRPKT"));
  EXPECT_TRUE(beyond.ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("refused: 1 clients already, 1 waiting"));
  EXPECT_EQ(waits.Read(8), TokenBytes("ERRPKT"));
  EXPECT_TRUE(waits.ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("refused: no slot freed while it waited"));
  EXPECT_EQ(LibLogIn(), -9);  // how the library reports it
  fnCloseSocket();
}

// Clients that trickle their login request, each byte well within the idle
// time-out, hold their slots no longer than the login time-out: a
// connection that waits for one of those slots is served within its queue
// wait.
TEST_F(ClientsTest, SlowLoginsHoldTheirSlotsNoLongerThanTheLoginTimeOut) {
  server::Config config = BaseConfig();
  config.max_clients = 2;
  config.wait_ms = 3000;
  config.login_timeout_ms = 600;
  StartServer(config);
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      RawClient c(Port());
      c.SendEachAtOnce();
      const Bytes login = LoginRequestBytes("alice", "secret");
      for (std::size_t at = 0; at < login.size() && !stop.load(); ++at) {
        if (!c.Send(login.substr(at, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  EXPECT_TRUE(LogSays("#2] connection from"));
  RawClient honest(Port());
  ASSERT_TRUE(honest.Send(LoginRequestBytes("alice", "secret")));
  EXPECT_EQ(honest.Read(8), TokenBytes("RIGHTX"));
  EXPECT_TRUE(LogSays("#1] no login request within the login time-out (600 ms)"));
  EXPECT_TRUE(LogSays("#2] no login request within the login time-out (600 ms)"));
  stop.store(true);
  for (auto& t : slow) t.join();
}

// A wrong login answered late holds no slot while its answer waits: an
// honest client from another address is served meanwhile, and the late
// answer still comes, before the close.
TEST_F(ClientsTest, ALateAnswerToAWrongLoginHoldsNoSlot) {
  server::Config config = BaseConfig();
  config.max_clients = 1;
  config.max_waiting = 0;
  config.login_delay_ms = 4000;
  config.login_delay_max_ms = 4000;
  StartServer(config);
  {
    RawClient first(Port(), "127.0.0.2");
    EXPECT_EQ(first.LogIn("alice", "wrong"), TokenBytes("ERRPKT"));
  }
  // The first one's slot frees a moment after its close: a second one that
  // comes before is refused as busy, and is made again.
  std::unique_ptr<RawClient> late;
  for (int attempt = 0; attempt < 10 && !late; ++attempt) {
    auto c = std::make_unique<RawClient>(Port(), "127.0.0.2");
    ASSERT_TRUE(c->Send(LoginRequestBytes("alice", "wrong")));
    if (LogSays("from 127.0.0.2, answered after 4000 ms", 1000)) late = std::move(c);
  }
  ASSERT_TRUE(late);
  // The slot frees once the wrong login's thread has handed its
  // connection on, a moment after its log line; well inside the delay.
  Bytes answer;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000)) {
    RawClient honest(Port(), "127.0.0.3");
    answer = honest.LogIn();
    if (answer == TokenBytes("RIGHTX")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer, TokenBytes("RIGHTX"));
  EXPECT_EQ(late->Read(8, 2 * kTestWaitMs), TokenBytes("ERRPKT"));
  EXPECT_TRUE(late->ClosedWithin(kTestWaitMs));
}

// Connections from one address that say nothing cannot take every slot
// and the queue: beyond --max-per-address they are refused as busy, and a
// client from another address is served.
TEST_F(ClientsTest, OneAddressCannotCrowdOutTheOthers) {
  server::Config config = BaseConfig();
  config.max_clients = 4;
  config.max_waiting = 2;
  config.max_per_address = 2;
  StartServer(config);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 6; ++i) {
    crowd.push_back(std::make_unique<RawClient>(Port(), "127.0.0.2"));
    ASSERT_TRUE(crowd.back()->Connected());
  }
  EXPECT_TRUE(LogSays("#6] connection from 127.0.0.2:"));
  EXPECT_TRUE(LogSays("refused: 2 connections from its address already (--max-per-address)"));
  for (std::size_t i = 2; i < crowd.size(); ++i) {
    EXPECT_EQ(crowd[i]->Read(8), TokenBytes("ERRPKT")) << i;
  }
  RawClient honest(Port(), "127.0.0.3");
  EXPECT_EQ(honest.LogIn(), TokenBytes("RIGHTX"));
}

// However many connections a full server refuses at once, each one gets
// its ERRPKT before the close, never a bare close.
TEST_F(ClientsTest, EveryRefusedConnectionIsAnswered) {
  server::Config config = BaseConfig();
  config.max_clients = 1;
  config.max_waiting = 0;
  StartServer(config);
  auto served = LoggedIn();
  constexpr int kRefused = 12;
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(refused.back()->Send(LoginRequestBytes("alice", "secret")));
  }
  for (int i = 0; i < kRefused; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refused[static_cast<std::size_t>(i)]->Read(8), TokenBytes("ERRPKT"));
    EXPECT_TRUE(refused[static_cast<std::size_t>(i)]->ClosedWithin(kTestWaitMs));
  }
  EXPECT_TRUE(LogSays("#13] connection from 127.0.0.1:"));
  EXPECT_TRUE(LogSays("refused: 1 clients already, 0 waiting"));
}

// Every connection the server takes sends its short messages at once,
// without waiting for the client to acknowledge what went before.
TEST_F(ClientsTest, AcceptedConnectionsSendSmallWritesAtOnce) {
  std::string error;
  const int listener = server::ListenTcp("127.0.0.1", 0, 4, &error);
  ASSERT_GE(listener, 0) << error;
  RawClient client(static_cast<std::uint16_t>(server::BoundPort(listener)));
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(server::WaitAnyReadable(&listener, 1, kTestWaitMs), 0);
  std::string peer;
  const int fd = server::AcceptClient(listener, &peer);
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
  ::close(fd);
  ::close(listener);
}

// A client that disappears in the middle of an upload, by a close or a
// reset: the upload was never visible in the inbox, and its temporary file
// goes too.
TEST_F(ClientsTest, AClientThatVanishesMidUploadLeavesNothing) {
  StartServer();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto c = Uploading("0606060606");
    ASSERT_TRUE(c);
    const auto packets = PacketsOf(Pattern(8 * 1010, 3));
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(c->Send(packets[i]));
    EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).size() == 1; }));
    EXPECT_TRUE(Names(Area("inbox")).empty());
    if (reset) {
      c->Reset();
    } else {
      c->Close();
    }
    EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).empty(); }));
    EXPECT_TRUE(Names(Area("inbox")).empty());
  }
  EXPECT_TRUE(LogSays("upload 0606060606 discarded, nothing stored: client closed"));
}

// A client silent for the idle time-out is dropped: before its login, after
// it, and in the middle of an upload (which is not stored).
TEST_F(ClientsTest, ASilentClientIsDroppedAfterTheIdleTimeOut) {
  server::Config config = BaseConfig();
  config.idle_timeout_ms = 300;
  StartServer(config);
  RawClient before_login(Port());
  auto after_login = LoggedIn();
  auto mid_upload = LoggedIn();
  ASSERT_TRUE(mid_upload->Send(PutRequest("0707070707")));
  ASSERT_EQ(mid_upload->Read(8), TokenBytes("SVRRDY"));
  ASSERT_TRUE(mid_upload->Send(PacketsOf(Pattern(3000, 1))[0]));
  EXPECT_TRUE(before_login.ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(after_login->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(mid_upload->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("no login request: idle time-out"));
  EXPECT_TRUE(LogSays("upload 0707070707 discarded, nothing stored: idle time-out"));
  EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).empty(); }));
  EXPECT_TRUE(Names(Area("inbox")).empty());
}

// Stopping the server ends connections in the middle of their work at once
// and discards an upload not yet complete.
TEST_F(ClientsTest, StoppingEndsEveryConnectionAndDiscardsOpenUploads) {
  StartServer();
  auto c = Uploading("0808080808");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(PacketsOf(Pattern(3000, 1))[0]));
  EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(Names(Tmp()).empty());
  EXPECT_TRUE(Names(Area("inbox")).empty());
  EXPECT_NE(Log().find("[server] stopped"), std::string::npos);
}

// How many descriptors this process holds.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every descriptor the server opens is closed again by the time it has
// stopped, whichever way each connection, upload and download ended: stored,
// delivered, refused, left while waiting, waiting when it stopped, mid-upload.
TEST_F(ClientsTest, AStoppedServerHoldsNoDescriptor) {
  const std::size_t before = OpenDescriptors();
  server::Config config = BaseConfig();
  config.max_clients = 2;
  config.max_waiting = 2;
  StartServer(config);
  {
    auto up = LoggedIn();
    const Bytes data = Pattern(2 * 1010 + 5, 7);
    ASSERT_TRUE(up->Send(PutRequest("0101010101")));
    ASSERT_EQ(up->Read(8), TokenBytes("SVRRDY"));
    for (const Bytes& packet : PacketsOf(data)) ASSERT_TRUE(up->Send(packet));
    EXPECT_EQ(up->Read(8), TokenBytes("RCVCPL"));

    PutInOutbox("FILE", Pattern(1500, 8));
    ASSERT_TRUE(up->Send(GetRequest("FILE")));
    EXPECT_EQ(up->Read(2 * 1024).size(), 2u * 1024);
    ASSERT_TRUE(up->Send(TokenBytes("RCVCPL")));
    EXPECT_TRUE(LogSays("FILE delivered, moved to sent/alice/FILE"));
    ASSERT_TRUE(up->Send(GetRequest("NONE")));
    EXPECT_EQ(up->Read(8), TokenBytes("NODATA"));

    auto mid = LoggedIn();
    ASSERT_TRUE(mid->Send(PutRequest("0202020202")));
    ASSERT_EQ(mid->Read(8), TokenBytes("SVRRDY"));
    ASSERT_TRUE(mid->Send(PacketsOf(data)[0]));
    EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).size() == 1; }));
    {
      RawClient leaves(Port());
      EXPECT_TRUE(LogSays("waits for a free slot"));
    }
    EXPECT_TRUE(LogSays("closed while it waited"));
    RawClient waits(Port());
    RawClient waits_too(Port());
    RawClient beyond(Port());
    EXPECT_EQ(beyond.LogIn(), TokenBytes("ERRPKT"));
    EXPECT_TRUE(beyond.ClosedWithin(kTestWaitMs));
    StopServer();
    EXPECT_TRUE(waits.ClosedWithin(kTestWaitMs));
    EXPECT_TRUE(waits_too.ClosedWithin(kTestWaitMs));
  }
  EXPECT_EQ(Names(Area("inbox")), std::vector<std::string>{"0101010101"});
  EXPECT_TRUE(Names(Tmp()).empty());
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace plk::test
