// Downloads a file from a server stream made from the input, over a real
// loopback connection, delivered in pieces, and holds the outcome against
// the receive rule (receive_rule.h): a success leaves exactly a file the
// rule allows, a stream with no fault succeeds, and a failure leaves the
// output path as it was before the call with nothing else in its folder.
//
// Input: a flags byte (how the stream ends, whether the output path held a
// file before), a seed for the piece sizes, then operations that a server
// might send (see Build below). The login answer opens the stream, so the
// bytes behind it must reach the transfer phase.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fuzz_dir.h"
#include "net/connection.h"
#include "platform/sockets.h"
#include "plinkard.h"
#include "receive_rule.h"
#include "state/library_state.h"
#include "state/timeouts.h"

namespace fs = std::filesystem;
using plk::fuzz::kBlock;
using plk::fuzz::kPacket;
using plk::fuzz::kToken;
using plk::fuzz::Packet;
using plk::fuzz::Token;

namespace {

// Silence ends a wait this fast, faster where the stream ends in silence on
// purpose. The pieces of one stream follow each other at once; a run in
// which the machine stalled the sender for half of this between two pieces
// cannot be judged (the client may have seen silence there) and is passed
// over.
constexpr int kRecvWaitMs = 100;
constexpr int kSilentEndWaitMs = 15;
constexpr int kLoginWaitMs = 2000;
long g_unjudged = 0;
constexpr const char* kPrevious = "the host's previous file\n";

int g_listener = -1;
std::uint16_t g_port = 0;

enum class End { kClose, kReset, kSilence };

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool More() const { return n > 0; }
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// The server's side: a sender that walks blocks from s on and may be told to
// go back, number wrongly, break a packet, or say something else.
std::string Build(Reader in) {
  std::string out = Token("RIGHTX");
  std::uint32_t s = 1;
  int ops = 0;
  while (in.More() && ops++ < 400) {
    const std::uint8_t op = in.Byte();
    switch (op % 8) {
      case 0:  // the next block
        out += Packet(true, s, s, kBlock);
        ++s;
        break;
      case 1: {  // the next block under a number with one bit flipped
        out += Packet(true, s ^ (1u << (in.Byte() % 32)), s, kBlock);
        ++s;
        break;
      }
      case 2:  // going back, as after a resend request
        s = s > 1 + (op >> 3) % 4 ? s - 1 - (op >> 3) % 4 : 1;
        break;
      case 3: {  // the last packet with a valid count
        const std::size_t count = ((std::size_t{in.Byte()} << 8) | in.Byte()) % kBlock;
        out += Packet(false, static_cast<std::uint32_t>(count), 0xEE, count);
        break;
      }
      case 4: {  // the next block with a broken marker
        std::string p = Packet(true, s, s, kBlock);
        p[1022 + (op >> 3) % 2] = static_cast<char>(in.Byte());
        if (p[1022] == '\x8F' && p[1023] == '\x8F') p[1023] = 0;
        out += p;
        ++s;
        break;
      }
      case 5: {  // a last packet with any count, maybe broken
        std::uint32_t count = 0;
        for (int i = 0; i < 4; ++i) count = count << 8 | in.Byte();
        std::string p = Packet(false, count, 0xEE, count < kBlock ? count : kBlock);
        if (op & 0x80) p[1023] = 'x';
        out += p;
        break;
      }
      case 6: {  // raw bytes
        const std::size_t k = in.Byte();
        for (std::size_t i = 0; i < k && in.More(); ++i) out += static_cast<char>(in.Byte());
        break;
      }
      case 7: {  // another token
        static const char* const kTokens[] = {"ERRPKT", "NODATA", "RCVCPL", "SVRRDY"};
        out += Token(kTokens[(op >> 3) % 4]);
        break;
      }
    }
  }
  return out;
}

// Bytes the client's side has not read yet, or that ours has not sent yet
// (a large piece leaves in many segments).
std::size_t Pending(int client_fd, int server_fd) {
  int unread = 0, unsent = 0;
  if (::ioctl(client_fd, FIONREAD, &unread) != 0) unread = 0;
  if (::ioctl(server_fd, SIOCOUTQNSD, &unsent) != 0) unsent = 0;
  return static_cast<std::size_t>(unread > 0 ? unread : 0) +
         static_cast<std::size_t>(unsent > 0 ? unsent : 0);
}

struct Writer {
  const std::string* stream;
  std::uint32_t seed;
  End end;
  int client_fd = -1;  // the library's socket, to see when it has read a piece
  int server_fd = -1;
  std::atomic<bool> call_done{false};
  std::atomic<std::size_t> delivered{0};
  std::chrono::steady_clock::time_point last_send{};
  long long longest_gap_ms = 0;

  std::uint32_t Next() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  }
  std::size_t PieceSize() {
    const std::uint32_t r = Next();
    switch (r % 4) {
      case 0:
        return 1 + (r >> 8) % 16;
      case 1:
        return 1 + (r >> 8) % 1100;
      case 2:
        return 1 + (r >> 8) % 5000;
      default:
        return 1 << 20;
    }
  }

  bool WaitDrained() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Pending(client_fd, server_fd) > 0) {
      if (call_done.load() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return !call_done.load();
  }

  // The login: takes the request and answers with the first piece, which
  // begins with the login answer.
  void LogIn() {
    pollfd p{g_listener, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return;
    server_fd = ::accept(g_listener, nullptr, nullptr);
    if (server_fd < 0) return;
    // Each piece leaves at once, not after the client's delayed
    // acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char login[33];
    std::size_t got = 0;
    while (got < sizeof login) {
      pollfd q{server_fd, POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) return;
      const ssize_t r = ::recv(server_fd, login + got, sizeof login - got, 0);
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
    Send(kToken + PieceSize());
  }

  bool Send(std::size_t n) {
    const std::size_t at = delivered.load();
    if (n > stream->size() - at) n = stream->size() - at;
    const auto now = std::chrono::steady_clock::now();
    if (at > 0) {
      const long long gap =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - last_send).count();
      if (gap > longest_gap_ms) longest_gap_ms = gap;
    }
    const ssize_t r = ::send(server_fd, stream->data() + at, n, MSG_NOSIGNAL);
    last_send = std::chrono::steady_clock::now();
    if (r <= 0) return false;
    delivered.store(at + static_cast<std::size_t>(r));
    return true;
  }

  // The rest, each piece once the client has taken the one before, then
  // the end.
  void Stream() {
    if (server_fd < 0) return;
    while (delivered.load() < stream->size()) {
      if (!WaitDrained() || !Send(PieceSize())) return;
    }
    if (!WaitDrained()) return;
    if (end == End::kClose) {
      ::shutdown(server_fd, SHUT_WR);
    } else if (end == End::kReset) {
      linger l{1, 0};
      ::setsockopt(server_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(server_fd);
      server_fd = -1;
    }
  }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void Fail(const char* what, int result) {
  std::fprintf(stderr, "download oracle: %s (result %d, ErrorText \"%s\")\n", what, result,
               plk::g_state.ErrorText);
  std::abort();
}

// What the rule allows for the bytes that reached the client.
plk::fuzz::ReceiveRule Judge(const std::string& delivered) {
  plk::fuzz::ReceiveRule rule;
  std::size_t at = kToken;  // the login answer
  while (delivered.size() - at >= kToken) {
    const auto* p = reinterpret_cast<const unsigned char*>(delivered.data() + at);
    const bool data = plk::fuzz::TokenIs(p, "DATAXX");
    if (!data && !plk::fuzz::TokenIs(p, "LASTXX")) break;
    if (delivered.size() - at < kPacket) break;
    if (!rule.Feed({data, p})) break;
    at += kPacket;
  }
  return rule;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (g_listener < 0 || ::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(g_listener, 4) != 0 ||
      ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  g_port = ntohs(a.sin_port);
  std::atexit([] {
    if (g_unjudged > 0)
      std::fprintf(stderr, "download runs passed over after a stall: %ld\n", g_unjudged);
  });
  plk::SetTimeoutForTest(plk::Timeout::kConnect, 2000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const End end = flags % 16 == 15 ? End::kSilence : flags % 8 == 6 ? End::kReset : End::kClose;
  const bool had_file = (flags & 0x10) != 0;
  const std::string stream = Build({data + 2, size - 2});
  const int wait_ms = end == End::kSilence ? kSilentEndWaitMs : kRecvWaitMs;

  std::error_code ec;
  fs::remove_all("d", ec);
  fs::create_directory("d");
  if (had_file)
    plk::fuzz::WriteBytes("d/out", reinterpret_cast<const unsigned char*>(kPrevious),
                          std::strlen(kPrevious));
  plk::g_state.GetQualifier[0] = '\0';

  Writer w;
  w.stream = &stream;
  w.seed = 0x9E3779B9u ^ (std::uint32_t{data[1]} << 8) ^ flags;
  w.end = end;
  // The login answer comes from a thread that has to accept first: it gets
  // time enough on a loaded machine; only the download's waits are short.
  plk::SetTimeoutForTest(plk::Timeout::kRecvWait, kLoginWaitMs);
  std::thread login_side([&] { w.LogIn(); });
  const int login = plk::ConnectAndLogin("fuzz", "pw", "127.0.0.1", g_port);
  login_side.join();
  if (login != 0) Fail("login on loopback failed", login);
  plk::SetTimeoutForTest(plk::Timeout::kRecvWait, wait_ms);
  w.client_fd = static_cast<int>(plk::g_state.Connection.Socket);
  // Small replies go out at once rather than after a delayed
  // acknowledgement: only the speed of a run depends on it.
  const int on = 1;
  ::setsockopt(w.client_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::thread server([&] { w.Stream(); });
  const int result = fnRecvFile("ORDERS", "d/out");
  w.call_done.store(true);
  server.join();

  std::string replies;
  auto confirmed_now = [&] {
    return replies.size() >= kToken &&
           replies.compare(replies.size() - kToken, kToken, Token("RCVCPL")) == 0;
  };
  if (w.server_fd >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(w.server_fd, buf, sizeof buf, MSG_DONTWAIT);
      // A success's confirmation is on its way: wait for it a little.
      if (r < 0 && result == 0 && !confirmed_now()) {
        pollfd p{w.server_fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1) r = ::recv(w.server_fd, buf, sizeof buf, MSG_DONTWAIT);
      }
      if (r <= 0) break;
      replies.append(buf, static_cast<std::size_t>(r));
    }
    plk::platform::SetResetOnClose(static_cast<plk::platform::SocketHandle>(w.server_fd));
    ::close(w.server_fd);
  }
  plk::platform::SetResetOnClose(plk::g_state.Connection.Socket);
  plk::CloseConnectionIfOpen();

  if (w.longest_gap_ms * 2 >= wait_ms) {
    ++g_unjudged;
    return 0;
  }
  const std::size_t delivered = w.delivered.load();
  const plk::fuzz::ReceiveRule rule = Judge(stream.substr(0, delivered));
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);

  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator("d")) {
    if (e.path().filename() != "out") Fail("a file other than the output is left", result);
    ++entries;
  }
  const bool exists = entries == 1;
  const bool confirmed = confirmed_now();
  auto allowed = [&](const std::string& file) { return rule.Allows(file); };

  if (result == 0) {
    if (!exists) Fail("success without a file", result);
    if (!allowed(ReadAll("d/out"))) Fail("success with a file the rule does not allow", result);
    if (w.server_fd >= 0 && end != End::kReset && !confirmed) Fail("success not confirmed", result);
    return 0;
  }
  // A reset can overtake the confirmation: the data stays, or nothing new.
  const bool reply_lost = result == -22 && end == End::kReset;
  if (reply_lost && exists && allowed(ReadAll("d/out"))) return 0;
  if (rule.MustSucceed() && !reply_lost) Fail("a stream the rule takes ended in failure", result);
  if (confirmed) Fail("a failure confirmed to the server", result);
  if (had_file) {
    if (exists && ReadAll("d/out") != kPrevious) Fail("the host's file was changed", result);
    if (!exists) Fail("the host's file was removed", result);
  } else if (exists) {
    Fail("a failure left an output file", result);
  }
  return 0;
}
