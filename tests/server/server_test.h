// Fixture for the transfer server's tests: the server's core running in
// this process on a free loopback port, over a fresh root folder, and a raw
// client that says on the wire exactly what a test tells it to (also what
// the library would never send).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "platform/sockets.h"
#include "plinkard-server/server.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "support/fake_server.h"
#include "support/net_test.h"
#include "support/server_root.h"
#include "support/test_dir.h"
#include "support/transfer_support.h"
#include "support/wait.h"

namespace plk::test {

class RawClient {
 public:
  // from: the loopback address the connection comes from (default the
  // system's choice, 127.0.0.1).
  explicit RawClient(std::uint16_t port, const char* from = nullptr)
      : s_(platform::CreateStreamSocket()) {
    if (s_.Valid() && from != nullptr) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = platform::ParseDottedIPv4(from);
      if (::bind(s_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s_.Reset();
    }
    if (s_.Valid() &&
        platform::ConnectIPv4(s_.Get(), platform::ParseDottedIPv4("127.0.0.1"), port) != 0) {
      s_.Reset();
    }
  }
  bool Connected() const { return s_.Valid(); }

  bool Send(const Bytes& b) {
    for (std::size_t at = 0; at < b.size();) {
      const int n = platform::SendSome(s_.Get(), reinterpret_cast<const unsigned char*>(&b[at]),
                                       static_cast<int>(b.size() - at));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Up to n bytes, each wait for more lasting at most ms; shorter when the
  // server closed or fell silent.
  Bytes Read(std::size_t n, int ms = kTestWaitMs) {
    Bytes out;
    unsigned char buf[4096];
    while (out.size() < n && platform::WaitReadable(s_.Get(), ms) == platform::SocketWait::kReady) {
      const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
      const int r = platform::RecvBytes(s_.Get(), buf, want);
      if (r <= 0) break;
      out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(r));
    }
    return out;
  }

  // Whether the server ends the connection within ms (what it still sends
  // first is read and dropped).
  bool ClosedWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      if (platform::WaitReadable(s_.Get(), 50) != platform::SocketWait::kReady) continue;
      if (platform::RecvBytes(s_.Get(), buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

  Bytes LogIn(const std::string& user = "alice", const std::string& password = "secret") {
    if (!Send(LoginRequestBytes(user, password))) return {};
    return Read(8);
  }

  // Every send goes out at once as a segment of its own, not held back
  // until the server has acknowledged the one before.
  void SendEachAtOnce() { platform::SetNoDelay(s_.Get()); }

  void Close() { s_.Reset(); }
  // Vanishes with a reset, as a crashed client's system does.
  void Reset() {
    platform::SetResetOnClose(s_.Get());
    s_.Reset();
  }

 private:
  platform::Socket s_;
};

// The client's 12-byte resend request in a download.
inline Bytes ClientResend(std::uint32_t e) { return TokenBytes("ERRPKT") + ClientResendField(e); }

inline std::uint32_t NumberOf(const Bytes& packet) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(packet[8])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(packet[9])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(packet[10])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(packet[11]));
}

// Reassembles a downloaded file from the packets a raw client read.
inline Bytes FileOf(const std::vector<Bytes>& packets) {
  Bytes file;
  for (const auto& p : packets) {
    file += p.substr(0, 8) == TokenBytes("LASTXX") ? p.substr(12, NumberOf(p)) : p.substr(12, 1010);
  }
  return file;
}

class ServerTest : public TempDirTest, public ServerRoot {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    UseTestTimeouts();
    WriteUsers("alice:secret\n# a comment\r\nbob:pw\n\nfifteen_chars_u:ten_chars!\n");
  }
  void TearDown() override {
    StopServer();
    TempDirTest::TearDown();
  }

  void WriteUsers(const std::string& text) { WriteUsersFile(dir_ / "users", text); }

  server::Config BaseConfig() const {
    server::Config c;
    c.port = 0;
    c.root = root_.string();
    c.users_file = (dir_ / "users").string();
    c.log_file = (dir_ / "server.log").string();
    c.idle_timeout_ms = kTestWaitMs;
    // A test puts each file in the outbox whole, just before it is fetched.
    c.settle_ms = 0;
    // Tests that log in wrongly on purpose are not held up.
    c.login_delay_ms = 0;
    // The tests' clients all come from 127.0.0.1 unless a test says so.
    c.max_per_address = 1000;
    return c;
  }

  void StartServer(const server::Config& config) {
    server_ = std::make_unique<server::Server>();
    std::string error;
    ASSERT_TRUE(server_->Start(config, &error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void StartServer(const server::Faults& faults = {}) {
    server::Config c = BaseConfig();
    c.faults = faults;
    StartServer(c);
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  std::uint16_t Port() const { return server_->Port(); }
  std::string Log() const { return ReadFileBytes(dir_ / "server.log"); }
  bool LogSays(const std::string& text, int ms = kTestWaitMs) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
  }

  // The library's own login, as a host does it.
  int LibLogIn(const char* user = "alice", const char* password = "secret") const {
    return ConnectAndLogin(user, password, "127.0.0.1", Port());
  }

  // A raw client that has logged in as alice.
  std::unique_ptr<RawClient> LoggedIn(const std::string& user = "alice",
                                      const std::string& password = "secret") {
    auto c = std::make_unique<RawClient>(Port());
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(c->LogIn(user, password), TokenBytes("RIGHTX"));
    return c;
  }

  // A raw client of alice's whose upload under stamp the server is ready
  // for; null when the server did not answer the request with SVRRDY.
  std::unique_ptr<RawClient> Uploading(const std::string& stamp) {
    auto c = LoggedIn();
    if (!c->Send(PutRequest(stamp))) return nullptr;
    const Bytes answer = c->Read(8);
    EXPECT_EQ(answer, TokenBytes("SVRRDY"));
    if (answer != TokenBytes("SVRRDY")) return nullptr;
    return c;
  }

  // The server ended c's connection, logged why, and kept nothing of the
  // upload: no file in the inbox, no temporary file left.
  void ExpectEndedUnstored(RawClient& c, const std::string& why) {
    EXPECT_TRUE(c.ClosedWithin(kTestWaitMs));
    EXPECT_TRUE(LogSays(why));
    EXPECT_TRUE(Names(Area("inbox")).empty());
    EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).empty(); }));
  }

  // The library's own upload of file, as a host makes it, then the close.
  void LibUpload(const Bytes& file) {
    WriteFileBytes(dir_ / "up.bin", file);
    ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
    ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
    fnCloseSocket();
  }

  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

}  // namespace plk::test
