// The TLS client session against a native TLS peer on loopback
// (tests/support/tls/peer.py, started by the test run): bytes through it
// unchanged, the ends of a session both ways, one thread sending while
// another receives, and each reason a session cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_points.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "platform/tls_rules.h"
#include "support/wait.h"

#ifdef _WIN32
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>
// clang-format on

#include <set>
#else
#include <unistd.h>
#endif

namespace plk::test {
namespace {

using platform::Socket;
using platform::SocketWait;
using platform::TlsConfig;
using platform::TlsFailure;
using platform::TlsOwner;

// Loaded machines and wine's crypto are slow; a session's calls here are not.
constexpr int kHandshakeMs = 20000;
// Limits one whole SendAll, RecvAll or Echo call, however many waits it makes; several tests also
// pass it to RecvAnswer as its limit.
constexpr int kIoMs = 30000;

// The steady clock keeps a change of the system time from cutting a deadline short or stretching
// it. Part milliseconds are dropped, so 99.9 ms reads as 99.
long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

const char* FailureName(TlsFailure f) {
  switch (f) {
    case TlsFailure::kNone:
      return "kNone";
    case TlsFailure::kSetup:
      return "kSetup";
    case TlsFailure::kCaFile:
      return "kCaFile";
    case TlsFailure::kCrlFile:
      return "kCrlFile";
    case TlsFailure::kRevoked:
      return "kRevoked";
    case TlsFailure::kClientCert:
      return "kClientCert";
    case TlsFailure::kClientKey:
      return "kClientKey";
    case TlsFailure::kSocket:
      return "kSocket";
    case TlsFailure::kTimedOut:
      return "kTimedOut";
    case TlsFailure::kNotTls:
      return "kNotTls";
    case TlsFailure::kPeerClosed:
      return "kPeerClosed";
    case TlsFailure::kHandshake:
      return "kHandshake";
    case TlsFailure::kUntrusted:
      return "kUntrusted";
    case TlsFailure::kExpired:
      return "kExpired";
    case TlsFailure::kNameMismatch:
      return "kNameMismatch";
    case TlsFailure::kClientCertRefused:
      return "kClientCertRefused";
    case TlsFailure::kProtocol:
      return "kProtocol";
  }
  return "?";
}

// The text is copied out of the local buffer into the returned string. No session is passed in, so
// call this right after the failing call, before another TLS call on the thread.
std::string FailureText() {
  char buf[256];
  platform::TlsFailureText(buf, sizeof buf);
  return buf;
}

// A linear congruential generator: the same size and seed give the same bytes on every run, so a
// failure can be repeated. The unsigned arithmetic wraps by definition, which the generator relies
// on. Seed 0 starts x at 1, the first step makes it 1103527590, and the first byte is 198.
std::vector<unsigned char> Pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps (the lowest just alternates),
    // so the byte is taken from bits 16 to 23.
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

// The peer's folder: its ports, its certificates and what it saw.
class Peer {
 public:
  // False when the variable is unset or empty, or when no pair could be read from the ports file.
  // A file that does not open fails the first read and so ends up in the same place. Reading stops
  // at the first line that does not parse, and a mode listed twice keeps its last port.
  bool Load() {
    const char* dir = std::getenv("PLINKARD_TLS_PEER_DIR");
    if (dir == nullptr || dir[0] == '\0') return false;
    dir_ = dir;
    std::ifstream in(dir_ + "/ports");
    std::string mode;
    int port;
    while (in >> mode >> port) ports_[mode] = port;
    return !ports_.empty();
  }

  // Returns 0 for a mode the peer did not list, which Dial reports as a test failure.
  int Port(const std::string& mode) const {
    auto it = ports_.find(mode);
    return it == ports_.end() ? 0 : it->second;
  }
  // Returns a temporary: a caller that wants c_str() from it must first keep the string in a
  // variable that outlives the pointer.
  std::string Cert(const char* name) const { return dir_ + "/certs/" + name; }
  // Takes the first line without its line end; a file that cannot be read gives an empty string.
  std::string Password() const {
    std::ifstream in(Cert("client.pass"));
    std::string line;
    std::getline(in, line);
    return line;
  }

  // The first "handshake..." event the peer logged for the connection from
  // client_port (its handshake's outcome), waited for; "" when none came.
  std::string Handshake(const std::string& mode, int client_port) const {
    const std::string prefix = mode + " " + std::to_string(client_port) + " handshake";
    std::string event;
    WaitFor([&] {
      std::ifstream in(dir_ + "/events");
      std::string l;
      while (std::getline(in, l)) {
        if (l.compare(0, prefix.size(), prefix) == 0) {
          event = l.substr(mode.size() + 1 + std::to_string(client_port).size() + 1);
          return true;
        }
      }
      return false;
    });
    return event;
  }

  // Whether the peer logged "MODE CLIENT_PORT EVENT" within the wait.
  bool Saw(const std::string& mode, int client_port, const std::string& event) const {
    // The client's port tells this connection's events from those of other connections in the same
    // mode. Whole lines are compared, so port 4000 is not taken for 40001.
    const std::string line = mode + " " + std::to_string(client_port) + " " + event;
    return WaitFor([&] {
      // The file is opened afresh on every try and read from its start, so lines the peer has
      // added since the last try are seen.
      std::ifstream in(dir_ + "/events");
      std::string l;
      while (std::getline(in, l)) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  std::string dir_;
  std::map<std::string, int> ports_;
};

// SetUp must have run before Dial or Open is used: it starts the sockets, loads the peer's ports
// and fills config_. Tests that need other settings change a copy of config_ and open their
// session with that.
class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure or a skip in SetUp keeps the test body from running, so the bodies can count
    // on working sockets and a loaded peer.
    ASSERT_EQ(platform::StartSockets(), 0);
    if (!peer_.Load()) {
      GTEST_SKIP() << "no TLS peer: PLINKARD_TLS_PEER_DIR names none (ctest starts one)";
    }
    // config_ is given a pointer to the characters of ca_, so the string is a member beside it and
    // must not be changed while config_ is in use.
    ca_ = peer_.Cert("ca.pem");
    config_.server_name = "localhost";
    config_.ca_file = ca_.c_str();
  }

  // A blocking connection to the peer's listener for mode.
  Socket Dial(const std::string& mode) {
    // The checks here are EXPECT because the ASSERT macros need a function returning void. After a
    // failed connection the socket is still returned, and the test goes on to fail at its
    // handshake.
    Socket s(platform::CreateStreamSocket());
    EXPECT_TRUE(s.Valid());
    int port = peer_.Port(mode);
    EXPECT_NE(port, 0) << "the peer has no listener for " << mode;
    EXPECT_EQ(platform::ConnectIPv4(s.Get(), platform::ParseDottedIPv4("127.0.0.1"),
                                    static_cast<std::uint16_t>(port)),
              0);
    return s;
  }

  // The session works on the handle of s, which stays the caller's. Declare the Socket before the
  // TlsOwner: locals are destroyed in reverse order, so the session then goes before its socket.
  // The owner is empty when no session was made, and *failure tells why.
  TlsOwner Open(const Socket& s, const TlsConfig& config, TlsFailure* failure,
                int timeout_ms = kHandshakeMs) {
    return TlsOwner(platform::TlsConnect(s.Get(), config, timeout_ms, failure));
  }

  // A session over s with the default settings; empty, with the reason
  // reported as a failure, when the handshake fails.
  TlsOwner OpenDefault(const Socket& s) {
    // Starting from a failure value means that an out parameter left unwritten cannot pass for
    // success.
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config_, &failure);
    EXPECT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
    return t;
  }

  Peer peer_;
  std::string ca_;
  TlsConfig config_;
};

// Hands every byte to the session, waiting for room when it would block.
bool SendAll(platform::TlsSession* t, platform::SocketHandle s, const unsigned char* p,
             std::size_t n) {
  // The deadline covers the whole call, and progress does not renew it.
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (done < n) {
    if (ElapsedMs(start) > kIoMs) return false;
    // TlsSend takes an int count, so a piece is capped at 1 MiB: with 3000000 bytes left it is
    // 1048576, with 1000 left it is 1000.
    int chunk = n - done > (1u << 20) ? 1 << 20 : static_cast<int>(n - done);
    int r = platform::TlsSend(t, p + done, chunk);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && platform::LastSocketError() == 10035) {
      // On would-block done has not moved, so the next try offers the same bytes again. The wait
      // is short so that the loop gets back to its deadline check.
      platform::WaitWritableOrError(s, 100);
    } else {
      // A return of 0 counts as failure too; trying again could spin without progress.
      return false;
    }
  }
  return true;
}

// Receives exactly n bytes, waiting on the socket only when the session
// says it would block (it holds nothing it could give then).
bool RecvAll(platform::TlsSession* t, platform::SocketHandle s, unsigned char* p, std::size_t n) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (done < n) {
    if (ElapsedMs(start) > kIoMs) return false;
    int want = n - done > (1u << 20) ? 1 << 20 : static_cast<int>(n - done);
    int r = platform::TlsRecv(t, p + done, want);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0 || platform::LastSocketError() != 10035) {
      return false;
    } else {
      platform::WaitReadable(s, 100);
    }
  }
  return true;
}

// Reads until the session gives an answer other than would-block: *r is the
// count, 0 for the peer's end, or -1 with LastSocketError telling the
// failure. false when no answer came within ms.
bool RecvAnswer(platform::TlsSession* t, platform::SocketHandle s, std::span<unsigned char> buf,
                int ms, int* r) {
  return WaitFor(
      [&] {
        *r = platform::TlsRecv(t, buf.data(), static_cast<int>(buf.size()));
        if (*r != -1 || platform::LastSocketError() != 10035) return true;
        platform::WaitReadable(s, 100);
        return false;
      },
      ms);
}

// Sends and receives in turns on one thread until the echo of data is back.
bool Echo(platform::TlsSession* t, platform::SocketHandle s, const std::vector<unsigned char>& data,
          std::vector<unsigned char>* back) {
  back->assign(data.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  std::size_t got = 0;
  while (got < data.size()) {
    if (ElapsedMs(start) > kIoMs) return false;
    if (sent < data.size()) {
      int r = platform::TlsSend(t, data.data() + sent, static_cast<int>(data.size() - sent));
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
      } else if (r < 0 && platform::LastSocketError() != 10035) {
        return false;
      }
    }
    int r = platform::TlsRecv(t, back->data() + got, static_cast<int>(data.size() - got));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || platform::LastSocketError() != 10035) {
      return false;
    } else {
      platform::WaitReadable(s, 10);
    }
  }
  return true;
}

TEST_F(TlsSessionTest, EchoIsByteExactAroundEveryRecordAndBufferSize) {
  Socket s = Dial("echo");
  TlsFailure failure = TlsFailure::kSetup;
  TlsOwner t = Open(s, config_, &failure);
  ASSERT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
  EXPECT_EQ(failure, TlsFailure::kNone);
  char describe[64];
  platform::TlsDescribe(t.Get(), describe, sizeof describe);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // minor version open.
  EXPECT_EQ(std::string(describe).rfind("TLSv1.", 0), 0u) << describe;

  // The sizes sit one below, at and one above 1024, 16384 (the most plaintext a TLS record
  // carries) and 65536. They all run over one session with a new seed each, so a byte left over
  // from one size would spoil the next.
  const std::size_t sizes[] = {1,     1023,  1024,  1025,  16383,  16384,  16385,
                               65535, 65536, 65537, 82000, 131072, 1000003};
  unsigned seed = 1;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const auto data = Pattern(n, seed++);
    std::vector<unsigned char> back;
    ASSERT_TRUE(Echo(t.Get(), s.Get(), data, &back)) << FailureText();
    EXPECT_TRUE(back == data);
  }
}

TEST_F(TlsSessionTest, DescribeCutsToItsBuffer) {
  Socket s = Dial("echo");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  char buf[8];
  // The filler makes a write past the given size visible. With size 5 there is room for "TLSv" and
  // its terminator, so buf[5] must still be 'x'.
  std::memset(buf, 'x', sizeof buf);
  platform::TlsDescribe(t.Get(), buf, 5);
  EXPECT_EQ(std::string(buf), "TLSv");
  EXPECT_EQ(buf[5], 'x');
}

// The suite is named as the session names it, its mode and (TLS 1.2) its
// signature included: the peer's server certificate is RSA and its
// ciphers AES-GCM first.
TEST_F(TlsSessionTest, DescribeNamesTheSuiteAsTheSessionDoes) {
  Socket s = Dial("echo");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  char buf[128];
  platform::TlsDescribe(t.Get(), buf, sizeof buf);
  const std::string described = buf;
  EXPECT_NE(described.find("GCM"), std::string::npos) << described;
  if (described.rfind("TLSv1.2 ", 0) == 0) {
    EXPECT_NE(described.find("RSA"), std::string::npos) << described;
  }
}

// What the session holds comes without a wait: "would block" only when
// it holds nothing.
TEST_F(TlsSessionTest, BytesLeftInTheSessionComeWithoutWaiting) {
  Socket s = Dial("echo");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  const auto data = Pattern(1000, 7);
  ASSERT_TRUE(SendAll(t.Get(), s.Get(), data.data(), data.size()));
  std::vector<unsigned char> back(data.size());
  ASSERT_TRUE(RecvAll(t.Get(), s.Get(), back.data(), 10));
  // The rest of the record is in the session, not on the socket.
  int r = platform::TlsRecv(t.Get(), back.data() + 10, static_cast<int>(back.size() - 10));
  EXPECT_EQ(r, 990);
  EXPECT_TRUE(back == data);
  r = platform::TlsRecv(t.Get(), back.data(), 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(platform::LastSocketError(), 10035);
}

// The peer's end reads as 0, whether it said close_notify first or not.
TEST_F(TlsSessionTest, ThePeersEndReadsAsZero) {
  for (const char* mode : {"closer", "drop"}) {
    SCOPED_TRACE(mode);
    Socket s = Dial(mode);
    TlsOwner t = OpenDefault(s);
    ASSERT_NE(t.Get(), nullptr);
    unsigned char buf[16];
    ASSERT_TRUE(RecvAll(t.Get(), s.Get(), buf, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bye");
    int r = -1;
    ASSERT_TRUE(RecvAnswer(t.Get(), s.Get(), buf, kIoMs, &r));
    EXPECT_EQ(r, 0) << FailureText();
    // The end is lasting: a second read gives 0 again instead of would-block or an error.
    EXPECT_EQ(platform::TlsRecv(t.Get(), buf, sizeof buf), 0);
    // Our close_notify answers the peer's, which waits for it.
    const int port = platform::LocalPort(s.Get());
    platform::TlsShutdown(t.Get(), 1000);
    EXPECT_TRUE(peer_.Saw(mode, port, "closed"));
  }
}

// TlsShutdown says close_notify; a socket closed without it reads as a
// truncation to the peer.
TEST_F(TlsSessionTest, ShutdownSendsCloseNotify) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown);
    Socket s = Dial("echo");
    // The port is read while the socket is open, because the peer's log is searched for it after
    // s.Reset().
    const int port = platform::LocalPort(s.Get());
    TlsOwner t = OpenDefault(s);
    ASSERT_NE(t.Get(), nullptr);
    std::vector<unsigned char> back;
    ASSERT_TRUE(Echo(t.Get(), s.Get(), Pattern(100, 3), &back));
    if (shutdown) platform::TlsShutdown(t.Get(), 5000);
    // The session is released before the socket it runs on. In the second round this also shows
    // that dropping a session without TlsShutdown sends no close_notify, as the peer must log
    // "eof".
    t.Reset();
    s.Reset();
    EXPECT_TRUE(peer_.Saw("echo", port, shutdown ? "close_notify" : "eof"));
  }
}

TEST_F(TlsSessionTest, OneThreadSendsWhileAnotherReceives) {
  Socket s = Dial("echo");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  const auto data = Pattern(8u << 20, 11);
  // A plain bool is enough: the sender writes it, and this thread reads it after join, which
  // orders the two.
  bool sent = false;
  std::thread sender([&] {
    // In the upload's sizes: a batch of packets at a time.
    std::size_t done = 0;
    while (done < data.size()) {
      // 8 MiB is 8388608 bytes, which makes 126 batches of 66560 and a last one of 2048.
      std::size_t n = data.size() - done < 66560 ? data.size() - done : 66560;
      if (!SendAll(t.Get(), s.Get(), data.data() + done, n)) return;
      done += n;
    }
    sent = true;
  });
  std::vector<unsigned char> back(data.size());
  // The result is kept and checked after the join. An ASSERT that returned from here would destroy
  // a running std::thread, and that ends the whole process.
  bool received = RecvAll(t.Get(), s.Get(), back.data(), back.size());
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(received) << FailureText();
  EXPECT_TRUE(back == data);
}

TEST_F(TlsSessionTest, ARecordThatDoesNotDecryptFailsTheSession) {
  Socket s = Dial("garbage");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  unsigned char buf[64];
  int r = 0;
  ASSERT_TRUE(RecvAnswer(t.Get(), s.Get(), buf, kIoMs, &r));
  EXPECT_EQ(r, -1);
  // A broken session has its own error number, apart from would-block, so loops such as SendAll
  // and RecvAll stop on it instead of trying again.
  EXPECT_EQ(platform::LastSocketError(), platform::kTlsFailedNumber);
  EXPECT_STREQ(FailureName(platform::TlsLastFailure()), "kProtocol");
  EXPECT_NE(FailureText(), "");
  // The sending side is done for too.
  const unsigned char one = 1;
  EXPECT_EQ(platform::TlsSend(t.Get(), &one, 1), -1);
}

// A server that asks for a renegotiation ends the session: the first read
// after its request fails.
TEST_F(TlsSessionTest, ARenegotiationIsRefused) {
  Socket s = Dial("renegotiate");
  TlsOwner t = OpenDefault(s);
  ASSERT_NE(t.Get(), nullptr);
  const std::string line = "renegotiate, please\n";
  ASSERT_TRUE(
      SendAll(t.Get(), s.Get(), reinterpret_cast<const unsigned char*>(line.data()), line.size()));
  unsigned char buf[64];
  int r = 0;
  // Data from the server would end this wait as well, so the check that r is -1 is what shows the
  // refusal.
  EXPECT_TRUE(RecvAnswer(t.Get(), s.Get(), buf, 10000, &r))
      << "the session went on after the request";
  EXPECT_EQ(r, -1);
  EXPECT_EQ(platform::LastSocketError(), platform::kTlsFailedNumber);
  EXPECT_STREQ(FailureName(platform::TlsLastFailure()), "kProtocol") << FailureText();
}

// Each reason a session cannot be made, with its detail in words.
TEST_F(TlsSessionTest, EveryFailureHasItsReason) {
  const std::string missing = peer_.Cert("no-such-file.pem");
  const std::string no_certs = peer_.Cert("client.pass");
  const std::string other_ca = peer_.Cert("other-ca.pem");
  struct Case {
    const char* mode;
    const char* server_name;
    const char* ca_file;  // nullptr: the test CA; "": the system's store
    TlsFailure failure;
  };
  const Case cases[] = {
      {"echo", "localhost", nullptr, TlsFailure::kNone},
      {"echo", "127.0.0.1", nullptr, TlsFailure::kNone},
      {"echo", "LOCALHOST", nullptr, TlsFailure::kNone},
      {"wrongname", "127.0.0.9", nullptr, TlsFailure::kNone},
      {"untrusted", "localhost", nullptr, TlsFailure::kUntrusted},
      {"echo", "localhost", "", TlsFailure::kUntrusted},
      {"echo", "localhost", other_ca.c_str(), TlsFailure::kUntrusted},
      {"expired", "localhost", nullptr, TlsFailure::kExpired},
      {"wrongname", "localhost", nullptr, TlsFailure::kNameMismatch},
      {"echo", "other.invalid", nullptr, TlsFailure::kNameMismatch},
      {"echo", "127.0.0.9", nullptr, TlsFailure::kNameMismatch},
      {"echo", "127.0.0.10", nullptr, TlsFailure::kNameMismatch},
      {"echo", "localhost", missing.c_str(), TlsFailure::kCaFile},
      {"echo", "localhost", no_certs.c_str(), TlsFailure::kCaFile},
      {"hangup", "localhost", nullptr, TlsFailure::kPeerClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.server_name + " " +
                 (c.ca_file == nullptr ? "ca.pem" : c.ca_file));
    Socket s = Dial(c.mode);
    TlsConfig config = config_;
    config.server_name = c.server_name;
    if (c.ca_file != nullptr) config.ca_file = c.ca_file;
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    const int number = platform::LastSocketError();
    EXPECT_STREQ(FailureName(failure), FailureName(c.failure)) << FailureText();
    EXPECT_STREQ(FailureName(platform::TlsLastFailure()), FailureName(c.failure));
    if (c.failure != TlsFailure::kNone) {
      // A close reads as a reset; every failure of TLS itself as 10053.
      EXPECT_EQ(number, c.failure == TlsFailure::kPeerClosed ? 10054 : 10053);
    }
    if (c.failure == TlsFailure::kNone) {
      ASSERT_NE(t.Get(), nullptr);
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 5), &back));
      platform::TlsShutdown(t.Get(), 1000);
    } else {
      EXPECT_EQ(t.Get(), nullptr);
      EXPECT_NE(FailureText(), "");
    }
  }
}

TEST_F(TlsSessionTest, APlainServerIsToldFromItsFirstByte) {
  Socket s = Dial("plain");
  TlsFailure failure;
  const auto start = std::chrono::steady_clock::now();
  TlsOwner t = Open(s, config_, &failure, kHandshakeMs);
  EXPECT_EQ(t.Get(), nullptr);
  EXPECT_STREQ(FailureName(failure), "kNotTls") << FailureText();
  // Half the limit is 10000 ms: a failure found by running out the full 20000 ms would not pass.
  EXPECT_LT(ElapsedMs(start), kHandshakeMs / 2) << "waited for the handshake's time limit";
}

TEST_F(TlsSessionTest, ASilentServerEndsTheHandshakeAtItsTimeLimit) {
  Socket s = Dial("silent");
  TlsFailure failure;
  const auto start = std::chrono::steady_clock::now();
  TlsOwner t = Open(s, config_, &failure, 700);
  const int number = platform::LastSocketError();
  const long long elapsed = ElapsedMs(start);
  EXPECT_EQ(t.Get(), nullptr);
  EXPECT_STREQ(FailureName(failure), "kTimedOut") << FailureText();
  EXPECT_EQ(number, 10060);
  EXPECT_GE(elapsed, 600);
  EXPECT_LT(elapsed, 10000);
}

// A server that checks client certificates: ours when client-ca signed it,
// as PKCS#12 or as PEM, and a refusal otherwise.
TEST_F(TlsSessionTest, ClientCertificates) {
  const std::string p12 = peer_.Cert("client.p12");
  const std::string short_p12 = peer_.Cert("client-short.p12");
  const std::string pem = peer_.Cert("client.pem");
  const std::string key = peer_.Cert("client.key");
  const std::string encrypted_key = peer_.Cert("client-key.pem");
  const std::string sha1_key = peer_.Cert("client-key-sha1.pem");
  const std::string stranger = peer_.Cert("stranger.pem");
  const std::string stranger_key = peer_.Cert("stranger.key");
  const std::string missing = peer_.Cert("no-such-file.p12");
  const std::string ec_p12 = peer_.Cert("client-ec.p12");
  const std::string legacy_p12 = peer_.Cert("client-3des.p12");
  const std::string password = peer_.Password();
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    const char* password;
    TlsFailure failure;
    // What the failure's text says, where a row asks.
    const char* text = nullptr;
  };
#ifdef _WIN32
  // Only RSA client keys can be used there; a key of the legacy encryption
  // is read only into a container of the user's, which is refused.
  const TlsFailure ec_failure = TlsFailure::kClientCert;
  const char* const ec_text = "is no RSA key";
  const TlsFailure legacy_failure = TlsFailure::kClientCert;
  const char* const legacy_text = "convert it with openssl pkcs12";
#else
  const TlsFailure ec_failure = TlsFailure::kNone;
  const char* const ec_text = nullptr;
  const TlsFailure legacy_failure = TlsFailure::kNone;
  const char* const legacy_text = nullptr;
#endif
  const Case cases[] = {
      {"pkcs12", p12.c_str(), nullptr, password.c_str(), TlsFailure::kNone},
      {"pkcs12, short private exponent", short_p12.c_str(), nullptr, password.c_str(),
       TlsFailure::kNone},
      {"pem", pem.c_str(), key.c_str(), nullptr, TlsFailure::kNone},
      {"pem, encrypted key", pem.c_str(), encrypted_key.c_str(), password.c_str(),
       TlsFailure::kNone},
      {"pem, encrypted key, AES-128 and HMAC-SHA-1", pem.c_str(), sha1_key.c_str(),
       password.c_str(), TlsFailure::kNone},
      {"pem, encrypted key, wrong password", pem.c_str(), encrypted_key.c_str(), "not the password",
       TlsFailure::kClientKey},
      {"none", nullptr, nullptr, nullptr, TlsFailure::kClientCertRefused},
      {"stranger", stranger.c_str(), stranger_key.c_str(), nullptr, TlsFailure::kClientCertRefused},
      {"wrong password", p12.c_str(), nullptr, "not the password", TlsFailure::kClientCert},
      {"missing", missing.c_str(), nullptr, password.c_str(), TlsFailure::kClientCert},
      {"key missing", pem.c_str(), missing.c_str(), nullptr, TlsFailure::kClientKey},
      {"pkcs12, EC key", ec_p12.c_str(), nullptr, password.c_str(), ec_failure, ec_text},
      {"pkcs12, legacy 3DES", legacy_p12.c_str(), nullptr, password.c_str(), legacy_failure,
       legacy_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = Dial("clientauth");
    TlsConfig config = config_;
    config.client_cert = c.cert;
    config.client_key = c.key;
    config.key_password = c.password;
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    std::vector<unsigned char> back;
    if (c.failure == TlsFailure::kClientCertRefused && t.Get() != nullptr) {
      // TLS 1.3 ends the handshake before the server looks at the
      // certificate: its refusal comes with the first read.
      unsigned char buf[16];
      int r = 0;
      ASSERT_TRUE(RecvAnswer(t.Get(), s.Get(), buf, kIoMs, &r));
      EXPECT_EQ(r, -1);
      EXPECT_EQ(platform::LastSocketError(), platform::kTlsFailedNumber) << FailureText();
      EXPECT_STREQ(FailureName(platform::TlsLastFailure()), "kClientCertRefused");
      continue;
    }
    EXPECT_STREQ(FailureName(failure), FailureName(c.failure)) << FailureText();
    if (c.failure == TlsFailure::kNone) {
      ASSERT_NE(t.Get(), nullptr);
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 5), &back)) << FailureText();
    } else {
      EXPECT_NE(FailureText(), "");
      if (c.text != nullptr) {
        EXPECT_NE(FailureText().find(c.text), std::string::npos) << FailureText();
      }
    }
  }
}

// A server that asks for a client certificate and fails verification never
// sees ours: the handshake stops before the client's answer.
TEST_F(TlsSessionTest, TheClientCertificateGoesOnlyToAVerifiedServer) {
  const std::string p12 = peer_.Cert("client.p12");
  const std::string pem = peer_.Cert("client.pem");
  const std::string key = peer_.Cert("client.key");
  const std::string password = peer_.Password();
  struct Case {
    const char* mode;
    const char* cert;
    const char* key;
    TlsFailure failure;
  };
  const Case cases[] = {
      {"certwant-untrusted", p12.c_str(), nullptr, TlsFailure::kUntrusted},
      {"certwant-wrongname", p12.c_str(), nullptr, TlsFailure::kNameMismatch},
      {"certwant-untrusted", pem.c_str(), key.c_str(), TlsFailure::kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.cert);
    Socket s = Dial(c.mode);
    const int port = platform::LocalPort(s.Get());
    TlsConfig config = config_;
    config.client_cert = c.cert;
    config.client_key = c.key;
    config.key_password = password.c_str();
    TlsFailure failure = TlsFailure::kNone;
    TlsOwner t = Open(s, config, &failure);
    EXPECT_EQ(t.Get(), nullptr);
    EXPECT_STREQ(FailureName(failure), FailureName(c.failure)) << FailureText();
    // The close ends the server's side of a handshake that waits for us.
    s.Reset();
    const std::string outcome = peer_.Handshake(c.mode, port);
    EXPECT_NE(outcome, "");
    EXPECT_EQ(outcome.find("client-cert"), std::string::npos) << outcome;
  }
}

// What a certificate's DNS entry covers under the library's own rules, the
// edges the peers' certificates do not show.
TEST(TlsRules, ADnsEntryCoversOneWholeLabelAtMost) {
  struct Row {
    const char* entry;
    const char* host;
    bool covers;
  };
  const Row rows[] = {
      {"Example.TEST", "example.test", true},
      {"example.test.", "example.test", true},
      {"example.test", "example.test.", true},
      {"example.test", "example.test..", false},
      {"example.test", "other.test", false},
      {"*.example.test", "A.Example.Test", true},
      {"*.example.test", "example.test", false},
      {"*.example.test", ".example.test", false},
      {"*.example.test", "a.b.example.test", false},
      {"*.example.test", "XN--bcher-kva.example.test", false},
      {"*.example.test", "xnx--a.example.test", true},
      {"*.test", "example.test", false},
      {"*.test.", "example.test", false},
      {"*", "example", false},
      {"*.", "example.", false},
      {"f*.example.test", "foo.example.test", false},
      {"*o.example.test", "foo.example.test", false},
      {"a.*.example.test", "a.b.example.test", false},
      {"*.*.example.test", "a.b.example.test", false},
      {"*..example.test", "a..example.test", false},
      {"*.example..test", "a.example..test", false},
      {"", "", false},
      {"*.example.test", "", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(platform::tls_rules::DnsEntryCovers(r.entry, r.host), r.covers)
        << r.entry << " for " << r.host;
  }
}

// A chain the system's check may pass is held to the library's own rules,
// each refusal with a text of its own: what the CAs may issue, the sizes
// of the keys, and what a wildcard may stand for.
TEST_F(TlsSessionTest, TheChainIsHeldToTheLibrarysOwnRules) {
  struct Case {
    const char* what;
    const char* mode;
    const char* name;
    TlsFailure failure;
    // The library's text; nullptr where the system's check refuses first
    // on this backend, with a text of its own.
    const char* text;
  };
#ifdef _WIN32
  constexpr bool kWin = true;
#else
  constexpr bool kWin = false;
#endif
  const char* const ca_text = "may not issue certificates for TLS servers";
  const char* const wildcard_text = "only through a wildcard that may not cover it";
  const Case cases[] = {
      {"an intermediate for clientAuth alone", "eku", "localhost", TlsFailure::kUntrusted,
       kWin ? ca_text : nullptr},
      // OpenSSL's own check takes anyExtendedKeyUsage for no serverAuth.
      {"an intermediate for any usage", "anyeku", "localhost",
       kWin ? TlsFailure::kNone : TlsFailure::kUntrusted, nullptr},
      {"an intermediate of a P-224 key", "p224", "localhost", TlsFailure::kUntrusted,
       kWin ? nullptr : "has an EC key on secp224r1"},
      {"an RSA key of 1024 bits", "rsa1024", "localhost", TlsFailure::kUntrusted,
       kWin ? "has an RSA key of 1024 bits" : nullptr},
      {"a wildcard over a top-level label", "wildcards", "example.test", TlsFailure::kNameMismatch,
       kWin ? wildcard_text : nullptr},
      {"a partial wildcard", "wildcards", "foo.partial.test", TlsFailure::kNameMismatch, nullptr},
      {"a wildcard over an A-label", "wildcards", "xn--bcher-kva.example.test",
       TlsFailure::kNameMismatch, wildcard_text},
      {"a wildcard over two labels", "wildcards", "a.b.example.test", TlsFailure::kNameMismatch,
       nullptr},
      {"a wildcard of one whole label", "wildcards", "a.example.test", TlsFailure::kNone, nullptr},
      {"a fully qualified name", "wildcards", "a.example.test.", TlsFailure::kNone, nullptr},
      {"a fully qualified name, exactly", "echo", "localhost.", TlsFailure::kNone, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.name);
    Socket s = Dial(c.mode);
    TlsConfig config = config_;
    config.server_name = c.name;
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    EXPECT_STREQ(FailureName(failure), FailureName(c.failure)) << FailureText();
    if (c.failure == TlsFailure::kNone) {
      ASSERT_NE(t.Get(), nullptr);
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 17), &back)) << FailureText();
      continue;
    }
    EXPECT_EQ(t.Get(), nullptr);
    if (c.text != nullptr) {
      EXPECT_NE(FailureText().find(c.text), std::string::npos) << FailureText();
    } else {
      EXPECT_NE(FailureText(), "");
    }
  }
}

// Under TLS 1.2 the client's answer (with its certificate) waits for the
// server's certificate to pass: a handshake whose Certificate message the
// Windows backend's check cannot see in the clear, for a ChangeCipherSpec
// put in before it, ends there with a text of its own.
TEST_F(TlsSessionTest, AHandshakeWhoseCertificateCannotBeCheckedEndsThere) {
  const std::string p12 = peer_.Cert("client.p12");
  const std::string password = peer_.Password();
  Socket s = Dial("earlyccs");
  TlsConfig config = config_;
  config.client_cert = p12.c_str();
  config.key_password = password.c_str();
  TlsFailure failure = TlsFailure::kNone;
  TlsOwner t = Open(s, config, &failure);
  EXPECT_EQ(t.Get(), nullptr);
  EXPECT_STRNE(FailureName(failure), "kNone");
#ifdef _WIN32
  EXPECT_STREQ(FailureName(failure), "kUntrusted") << FailureText();
  EXPECT_NE(FailureText().find("could not be checked before the client's answer"),
            std::string::npos)
      << FailureText();
#endif
}

// With a CRL file every certificate of the chain but its root is checked
// against it, and nothing else: a revoked one, or one without a current
// CRL of its issuer there, is refused.
TEST_F(TlsSessionTest, TheCrlFileRevokes) {
  const std::string current = peer_.Cert("crl-ca.pem");
  const std::string expired = peer_.Cert("crl-ca-expired.pem");
  const std::string other = peer_.Cert("crl-other-ca.pem");
  const std::string missing = peer_.Cert("no-such-file.pem");
  struct Case {
    const char* what;
    const char* mode;
    const char* crl_file;
    TlsFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {"a current CRL that lists another", "echo", current.c_str(), TlsFailure::kNone, nullptr},
      {"a revoked certificate", "revoked", current.c_str(), TlsFailure::kRevoked,
       "is revoked by a CRL of the CRL file"},
      {"no CRL file: not checked", "revoked", nullptr, TlsFailure::kNone, nullptr},
      {"an expired CRL", "echo", expired.c_str(), TlsFailure::kRevoked, "no current CRL"},
      {"another CA's CRL alone", "echo", other.c_str(), TlsFailure::kRevoked, "no current CRL"},
      {"a file of certificates", "echo", ca_.c_str(), TlsFailure::kCrlFile, nullptr},
      {"a file that is not there", "echo", missing.c_str(), TlsFailure::kCrlFile, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket s = Dial(c.mode);
    TlsConfig config = config_;
    config.crl_file = c.crl_file;
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    EXPECT_STREQ(FailureName(failure), FailureName(c.failure)) << FailureText();
    if (c.failure == TlsFailure::kNone) {
      ASSERT_NE(t.Get(), nullptr);
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 19), &back)) << FailureText();
    } else if (c.text != nullptr) {
      EXPECT_NE(FailureText().find(c.text), std::string::npos) << FailureText();
    }
  }
}

// This process's number, for names of files of its own.
unsigned long ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Whether the system resumes a session it kept: wine's SChannel keeps none,
// so there only what the credentials decide is seen, not the resumption.
bool SystemResumes() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// Whether a session resumes when the trust it was verified under changed:
// OpenSSL's sessions are kept by server and settings, and verified again;
// SChannel's within the credentials, which a changed file makes anew.
#ifdef _WIN32
constexpr bool kResumesUnderNewTrust = false;
#else
constexpr bool kResumesUnderNewTrust = true;
#endif

// A connection to the server of an earlier one, with the same settings,
// resumes its session, which is verified again as a full one: other
// settings or another name offer nothing of it, and a session whose server
// now fails verification is refused and forgotten.
TEST_F(TlsSessionTest, ASessionIsResumedForTheSameServerAndSettingsAlone) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path();
  const std::string pid = std::to_string(ProcessId());
  const std::string ca1 = (dir / ("plinkard-resume-" + pid + "-1.pem")).string();
  const std::string ca2 = (dir / ("plinkard-resume-" + pid + "-2.pem")).string();
  const auto write_ca = [&](const std::string& path, const char* from) {
    fs::copy_file(peer_.Cert(from), path, fs::copy_options::overwrite_existing);
  };
  write_ca(ca1, "ca.pem");
  write_ca(ca2, "ca.pem");
  struct Step {
    const char* what;
    const std::string* ca;
    const char* name;
    const char* ca_content;  // written to *ca first, when given
    TlsFailure failure;
    bool resumed;
  };
  const Step steps[] = {
      {"the first connection", &ca1, "localhost", nullptr, TlsFailure::kNone, false},
      {"the same settings again", &ca1, "localhost", nullptr, TlsFailure::kNone, true},
      {"and again", &ca1, "localhost", nullptr, TlsFailure::kNone, true},
      {"another CA file of the same certificates", &ca2, "localhost", nullptr, TlsFailure::kNone,
       false},
      {"another name of the same server", &ca1, "127.0.0.1", nullptr, TlsFailure::kNone, false},
      {"the CA file now trusts another CA", &ca1, "localhost", "other-ca.pem",
       TlsFailure::kUntrusted, kResumesUnderNewTrust},
      {"trusted again: the session was forgotten", &ca1, "localhost", "ca.pem", TlsFailure::kNone,
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.ca_content != nullptr) write_ca(*step.ca, step.ca_content);
    Socket s = Dial("echo");
    const int port = platform::LocalPort(s.Get());
    TlsConfig config = config_;
    config.ca_file = step.ca->c_str();
    config.server_name = step.name;
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    EXPECT_STREQ(FailureName(failure), FailureName(step.failure)) << FailureText();
    if (t.Get() != nullptr) {
      // The echo brings TLS 1.3's tickets in.
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 23), &back)) << FailureText();
      platform::TlsShutdown(t.Get(), 1000);
    }
    t.Reset();
    s.Reset();
    const std::string outcome = peer_.Handshake("echo", port);
    EXPECT_EQ(outcome.find(" resumed") != std::string::npos, step.resumed && SystemResumes())
        << outcome;
  }
  fs::remove(ca1);
  fs::remove(ca2);
}

// What was loaded for one identity is never used for another: a session
// resumes only under the client certificate it was made with, a key's
// password is asked of the key again when it changes, and a CA file
// rewritten in place, with its size and time put back as they were, is read
// again.
TEST_F(TlsSessionTest, WhatWasLoadedServesTheSameSettingsAlone) {
  namespace fs = std::filesystem;
  const std::string p12 = peer_.Cert("client.p12");
  const std::string pem = peer_.Cert("client.pem");
  const std::string key = peer_.Cert("client-key.pem");
  const std::string password = peer_.Password();
  const std::string wrong = password + "x";
  const std::string ca =
      (fs::temp_directory_path() / ("plinkard-loaded-" + std::to_string(ProcessId()) + ".pem"))
          .string();
  // Both CAs' files padded to one size: text outside a PEM block is no part
  // of it.
  const auto read = [&](const char* name) {
    std::ifstream in(peer_.Cert(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string ours = read("ca.pem");
  std::string others = read("other-ca.pem");
  const std::size_t size = std::max(ours.size(), others.size()) + 1;
  ours.resize(size, '\n');
  others.resize(size, '\n');
  const auto write_ca = [&](const std::string& content) {
    // In place: the same file, the same size, and the time it had, to the
    // system's own precision (the C library's may keep whole seconds).
    const bool existed = fs::exists(ca);
#ifdef _WIN32
    FILETIME when{};
    HANDLE h = existed ? CreateFileA(ca.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)
                       : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) GetFileTime(h, nullptr, nullptr, &when);
#else
    const fs::file_time_type when = existed ? fs::last_write_time(ca) : fs::file_time_type{};
#endif
    std::fstream out(ca, std::ios::binary | std::ios::in | std::ios::out |
                             (existed ? std::ios::openmode{} : std::ios::trunc));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
#ifdef _WIN32
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
      CloseHandle(h);
    }
#else
    if (existed) fs::last_write_time(ca, when);
#endif
  };
  write_ca(ours);
  struct Step {
    const char* what;
    const std::string* cert;
    const std::string* key;
    const std::string* password;
    const std::string* ca_content;  // written over the CA file first, when given
    TlsFailure failure;
    bool resumed;
  };
  const Step steps[] = {
      {"PKCS#12, first", &p12, nullptr, &password, nullptr, TlsFailure::kNone, false},
      {"PKCS#12 again", &p12, nullptr, &password, nullptr, TlsFailure::kNone, true},
      {"the same certificate from PEM files", &pem, &key, &password, nullptr, TlsFailure::kNone,
       false},
      {"PEM again", &pem, &key, &password, nullptr, TlsFailure::kNone, true},
      {"PEM with a wrong password", &pem, &key, &wrong, nullptr, TlsFailure::kClientKey, false},
      {"PKCS#12 with a wrong password", &p12, nullptr, &wrong, nullptr, TlsFailure::kClientCert,
       false},
      {"PKCS#12 still resumes", &p12, nullptr, &password, nullptr, TlsFailure::kNone, true},
      {"the CA file now holds another CA", &p12, nullptr, &password, &others,
       TlsFailure::kUntrusted, kResumesUnderNewTrust},
      {"and ours again", &p12, nullptr, &password, &ours, TlsFailure::kNone, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.ca_content != nullptr) write_ca(*step.ca_content);
    Socket s = Dial("clientauth");
    const int port = platform::LocalPort(s.Get());
    TlsConfig config = config_;
    config.ca_file = ca.c_str();
    config.client_cert = step.cert->c_str();
    config.client_key = step.key != nullptr ? step.key->c_str() : nullptr;
    config.key_password = step.password->c_str();
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    EXPECT_STREQ(FailureName(failure), FailureName(step.failure)) << FailureText();
    if (t.Get() != nullptr) {
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 29), &back)) << FailureText();
      platform::TlsShutdown(t.Get(), 1000);
    }
    t.Reset();
    s.Reset();
    // A refusal before the hello leaves the peer nothing to log.
    if (step.failure == TlsFailure::kClientKey || step.failure == TlsFailure::kClientCert) {
      continue;
    }
    const std::string outcome = peer_.Handshake("clientauth", port);
    EXPECT_EQ(outcome.find(" resumed") != std::string::npos, step.resumed && SystemResumes())
        << outcome;
  }
  fs::remove(ca);
}

#ifdef _WIN32
// The key containers of the user's key store, of the providers a client key
// could be put in.
std::set<std::string> KeyContainers() {
  std::set<std::string> names;
  for (DWORD type : {PROV_RSA_AES, PROV_RSA_FULL}) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) continue;
    char name[1024];
    for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
      DWORD size = sizeof name;
      if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flag)) {
        break;
      }
      names.insert(std::string(name, strnlen(name, sizeof name)));
    }
    CryptReleaseContext(prov, 0);
  }
  return names;
}

// The client key is in this process's memory alone: no container of the
// user's key store holds it while the session runs, so a host that is
// killed leaves none behind.
TEST_F(TlsSessionTest, AClientKeyIsInNoKeyContainerWhileTheSessionRuns) {
  const std::string p12 = peer_.Cert("client.p12");
  const std::string pem = peer_.Cert("client.pem");
  const std::string key = peer_.Cert("client.key");
  const std::string encrypted_key = peer_.Cert("client-key.pem");
  const std::string password = peer_.Password();
  const std::set<std::string> before = KeyContainers();
  struct Case {
    const char* cert;
    const char* key;
  };
  const Case cases[] = {
      {p12.c_str(), nullptr}, {pem.c_str(), key.c_str()}, {pem.c_str(), encrypted_key.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key != nullptr ? c.key : c.cert);
    Socket s = Dial("clientauth");
    TlsConfig config = config_;
    config.client_cert = c.cert;
    config.client_key = c.key;
    config.key_password = password.c_str();
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    ASSERT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
    std::vector<unsigned char> back;
    EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 7), &back)) << FailureText();
    EXPECT_EQ(KeyContainers(), before);
  }
}

// Everything under the registry keys where the system's key providers keep
// the keys they hold for good (wine's: Software\Wine\Crypto of the user and
// of the machine), and under the user's Software\plinkard-*: every key's
// path, and every value with its data.
std::map<std::string, std::string> StoredKeys() {
  std::map<std::string, std::string> found;
  struct Walk {
    std::map<std::string, std::string>* found;
    void Key(HKEY root, const std::string& path) {
      HKEY key = nullptr;
      if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
      (*found)[path] = "";
      char name[512];
      BYTE data[8192];
      for (DWORD i = 0;; ++i) {
        DWORD name_size = sizeof name;
        DWORD data_size = sizeof data;
        if (RegEnumValueA(key, i, name, &name_size, nullptr, nullptr, data, &data_size) !=
            ERROR_SUCCESS) {
          break;
        }
        (*found)[path + " = " + std::string(name, name_size)] =
            std::string(reinterpret_cast<char*>(data), data_size);
      }
      std::vector<std::string> subkeys;
      for (DWORD i = 0;; ++i) {
        DWORD name_size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
          break;
        }
        subkeys.emplace_back(name, name_size);
      }
      RegCloseKey(key);
      for (const std::string& sub : subkeys) Key(root, path + "\\" + sub);
    }
  };
  Walk user{&found};
  user.Key(HKEY_CURRENT_USER, "Software\\Wine\\Crypto");
  // And the volatile stand-ins a session's key was read under.
  HKEY software = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &software) == ERROR_SUCCESS) {
    char name[256];
    std::vector<std::string> ours;
    for (DWORD i = 0;; ++i) {
      DWORD name_size = sizeof name;
      if (RegEnumKeyExA(software, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      if (std::string(name, name_size).rfind("plinkard-", 0) == 0)
        ours.emplace_back(name, name_size);
    }
    RegCloseKey(software);
    for (const std::string& key : ours) user.Key(HKEY_CURRENT_USER, "Software\\" + key);
  }
  std::map<std::string, std::string> machine;
  Walk{&machine}.Key(HKEY_LOCAL_MACHINE, "Software\\Wine\\Crypto");
  for (const auto& [path, data] : machine) found["HKLM " + path] = data;
  return found;
}

// What StoredKeys holds now that was not there, or differs, from before.
std::string NewlyStored(const std::map<std::string, std::string>& before) {
  std::string added;
  for (const auto& [path, data] : StoredKeys()) {
    auto it = before.find(path);
    if (it == before.end() || it->second != data) added += path + "\n";
  }
  return added;
}

// The client certificates that NoClientKeyIsStoredByTheSystem reads: the
// index from PLINKARD_TEST_HOLD_KEY's "INDEX READY_FILE".
struct HeldKey {
  const char* what;
  const char* cert;
  const char* key;
};
std::vector<HeldKey> HeldKeys(const Peer& peer, std::vector<std::string>* names) {
  *names = {peer.Cert("client.pem"), peer.Cert("client.key"), peer.Cert("client-key.pem"),
            peer.Cert("client.p12")};
  const std::vector<std::string>& n = *names;
  return {{"pem", n[0].c_str(), n[1].c_str()},
          {"pem, encrypted key", n[0].c_str(), n[2].c_str()},
          {"pkcs12", n[3].c_str(), nullptr}};
}

// The system keeps no client key anywhere it would outlive the process: a
// session with each kind of key, ended as a host ends it, and one whose
// process is killed while it runs, leave the key stores as they were.
TEST_F(TlsSessionTest, NoClientKeyIsStoredByTheSystem) {
  std::vector<std::string> names;
  const std::vector<HeldKey> keys = HeldKeys(peer_, &names);
  const std::string password = peer_.Password();
  const std::map<std::string, std::string> before = StoredKeys();
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].what);
    {
      Socket s = Dial("clientauth");
      TlsConfig config = config_;
      config.client_cert = keys[i].cert;
      config.client_key = keys[i].key;
      config.key_password = password.c_str();
      TlsFailure failure = TlsFailure::kSetup;
      TlsOwner t = Open(s, config, &failure);
      ASSERT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
      std::vector<unsigned char> back;
      EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 11), &back)) << FailureText();
      platform::TlsShutdown(t.Get(), 1000);
    }
    EXPECT_EQ(NewlyStored(before), "") << "after a session's end";
    // The same session in a process of its own, killed while it runs.
    char ready[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, ready), 0u);
    std::string ready_file =
        std::string(ready) + "plinkard-held-" + std::to_string(GetCurrentProcessId()) + ".ready";
    DeleteFileA(ready_file.c_str());
    SetEnvironmentVariableA("PLINKARD_TEST_HOLD_KEY",
                            (std::to_string(i) + " " + ready_file).c_str());
    std::wstring command = std::wstring(L"\"") + self +
                           L"\" --gtest_also_run_disabled_tests "
                           L"--gtest_filter=TlsSessionTest.DISABLED_HoldsAClientKeyUntilKilled";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child));
    SetEnvironmentVariableA("PLINKARD_TEST_HOLD_KEY", nullptr);
    const bool held = WaitFor(
        [&] {
          return GetFileAttributesA(ready_file.c_str()) != INVALID_FILE_ATTRIBUTES ||
                 WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0;
        },
        60000);
    const bool running = WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, 30000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    DeleteFileA(ready_file.c_str());
    ASSERT_TRUE(held && running) << "the child process made no session";
    EXPECT_EQ(NewlyStored(before), "") << "after a kill";
  }
}

// NoClientKeyIsStoredByTheSystem's child: a session with a client key that
// runs until the process is killed.
TEST_F(TlsSessionTest, DISABLED_HoldsAClientKeyUntilKilled) {
  const char* hold = std::getenv("PLINKARD_TEST_HOLD_KEY");
  ASSERT_NE(hold, nullptr);
  std::istringstream in(hold);
  std::size_t index = 0;
  std::string ready_file;
  ASSERT_TRUE(in >> index >> ready_file);
  std::vector<std::string> names;
  const std::vector<HeldKey> keys = HeldKeys(peer_, &names);
  ASSERT_LT(index, keys.size());
  const std::string password = peer_.Password();
  Socket s = Dial("clientauth");
  TlsConfig config = config_;
  config.client_cert = keys[index].cert;
  config.client_key = keys[index].key;
  config.key_password = password.c_str();
  TlsFailure failure = TlsFailure::kSetup;
  TlsOwner t = Open(s, config, &failure);
  ASSERT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
  std::vector<unsigned char> back;
  ASSERT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 13), &back)) << FailureText();
  std::ofstream(ready_file) << "ready\n";
  Sleep(120000);
}

// Where the system refuses SCH_CREDENTIALS the session is made through
// SCHANNEL_CRED with TLS 1.2, a client certificate included.
TEST_F(TlsSessionTest, ASystemWithoutTls13CredentialsFallsBackToTls12) {
  const std::string p12 = peer_.Cert("client.p12");
  const std::string password = peer_.Password();
  for (const char* mode : {"echo", "clientauth"}) {
    SCOPED_TRACE(mode);
    Socket s = Dial(mode);
    TlsConfig config = config_;
    config.client_cert = p12.c_str();
    config.key_password = password.c_str();
    // The refusal is met where credentials are made, not where kept ones
    // are taken.
    platform::MakeNextTlsCredentialsAnew();
    platform::RefuseNextTls13Credentials();
    TlsFailure failure = TlsFailure::kSetup;
    TlsOwner t = Open(s, config, &failure);
    ASSERT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
    EXPECT_FALSE(seam::Tls13CredentialsRefused()) << "the connect did not meet the refusal";
    char describe[64];
    platform::TlsDescribe(t.Get(), describe, sizeof describe);
    EXPECT_EQ(std::string(describe).rfind("TLSv1.2 ", 0), 0u) << describe;
    std::vector<unsigned char> back;
    EXPECT_TRUE(Echo(t.Get(), s.Get(), Pattern(10, 9), &back)) << FailureText();
  }
}

// A key container as earlier versions made them for a client key.
bool MakeKeyContainer(const std::string& name) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
    return false;
  }
  HCRYPTKEY key = 0;
  const bool ok = CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key) != FALSE;
  if (key != 0) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  return ok;
}

void DropKeyContainer(const std::string& name) {
  HCRYPTPROV prov = 0;
  CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
}

// What an earlier version left behind when its host was killed goes with
// the next client key read; what a running process holds, or another
// program's, stays.
TEST_F(TlsSessionTest, KeyContainersThatKilledHostsLeftAreRemoved) {
  const std::string gone = "plinkard-4294967292-0badf00d";
  // Another process that runs: the oldest the system lists.
  DWORD other_pid = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && other_pid == 0;
       more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID != 0 && entry.th32ProcessID != GetCurrentProcessId()) {
      other_pid = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  ASSERT_NE(other_pid, 0u);
  const std::string running = "plinkard-" + std::to_string(other_pid) + "-0badf00d";
  // This process makes none: one of its number is a killed host's.
  const std::string mine = "plinkard-" + std::to_string(GetCurrentProcessId()) + "-0badf00d";
  const std::string other = "someone-else-4294967292-0badf00d";
  for (const std::string& name : {gone, mine, running, other}) {
    DropKeyContainer(name);
    ASSERT_TRUE(MakeKeyContainer(name)) << name;
  }
  ASSERT_EQ(KeyContainers().count(gone), 1u);
  Socket s = Dial("clientauth");
  TlsConfig config = config_;
  const std::string p12 = peer_.Cert("client.p12");
  const std::string password = peer_.Password();
  config.client_cert = p12.c_str();
  config.key_password = password.c_str();
  // Leftovers go when a client key is read, not when a kept one is used.
  platform::MakeNextTlsCredentialsAnew();
  TlsFailure failure = TlsFailure::kSetup;
  TlsOwner t = Open(s, config, &failure);
  EXPECT_NE(t.Get(), nullptr) << FailureName(failure) << ": " << FailureText();
  const std::set<std::string> left = KeyContainers();
  EXPECT_EQ(left.count(gone), 0u);
  EXPECT_EQ(left.count(mine), 0u);
  EXPECT_EQ(left.count(running), 1u);
  EXPECT_EQ(left.count(other), 1u);
  for (const std::string& name : {gone, mine, running, other}) DropKeyContainer(name);
}
#endif

}  // namespace
}  // namespace plk::test
