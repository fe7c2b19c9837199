// Serves one client connection of the transfer server (in this process,
// over a socket pair) whose every byte comes from the input, and checks
// that nothing lands outside the user's inbox, that no temporary upload is
// left, and, for the uploads the harness frames itself, that a stored file
// is one the receive rule (receive_rule.h) allows and that a faultless
// upload is stored whole.
//
// The first byte picks the mode: 0 the raw stream, login included; 1 a
// good login, then raw bytes; otherwise a good login and upload request,
// then packets built from operations (see Build).
#include <sys/socket.h>
#include <unistd.h>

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
#include "plinkard-server/log.h"
#include "plinkard-server/mailbox.h"
#include "plinkard-server/options.h"
#include "plinkard-server/session.h"
#include "plinkard-server/users.h"
#include "receive_rule.h"

namespace fs = std::filesystem;
using plk::fuzz::kBlock;
using plk::fuzz::kPacket;
using plk::fuzz::kToken;
using plk::fuzz::Packet;
using plk::fuzz::Token;

namespace {

constexpr const char* kStamp = "1231235959";

plk::server::Config g_config;
plk::server::Users g_users;
plk::server::Mailbox g_mailbox;
plk::server::Log g_log;
// Wrong logins are answered at once: a fuzz run must never sleep.
plk::server::LoginThrottle g_throttle{0, 0};
unsigned g_connection = 0;

std::string Login() {
  std::string l = Token("IDPSWD") + std::string(25, ' ');
  l.replace(8, 5, "alice");
  l.replace(23, 6, "secret");
  return l;
}

// A client's upload: blocks from s on, going back, misnumbered, broken, and
// last packets with any count. Packets only, so the stream keeps its frame.
std::string Build(const std::uint8_t* in, std::size_t n) {
  std::string out;
  std::uint32_t s = 1;
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < n ? in[at++] : 0; };
  for (int ops = 0; at < n && ops < 150; ++ops) {
    const std::uint8_t op = byte();
    switch (op % 6) {
      case 0:
        out += Packet(true, s, s, kBlock);
        ++s;
        break;
      case 1:
        out += Packet(true, s ^ (1u << (byte() % 32)), s, kBlock);
        ++s;
        break;
      case 2:
        s = s > 1 + (op >> 3) % 4 ? s - 1 - (op >> 3) % 4 : 1;
        break;
      case 3: {
        const std::size_t count = ((std::size_t{byte()} << 8) | byte()) % kBlock;
        out += Packet(false, static_cast<std::uint32_t>(count), 0xEE, count);
        break;
      }
      case 4: {
        std::string p = Packet(true, s, s, kBlock);
        p[1022 + (op >> 3) % 2] = static_cast<char>(byte());
        if (p[1022] == '\x8F' && p[1023] == '\x8F') p[1023] = 0;
        out += p;
        ++s;
        break;
      }
      case 5: {
        std::uint32_t count = 0;
        for (int i = 0; i < 4; ++i) count = count << 8 | byte();
        std::string p = Packet(false, count, 0xEE, count < kBlock ? count : kBlock);
        if (op & 0x80) p[1023] = 'x';
        out += p;
        break;
      }
    }
  }
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "server oracle: %s\n", what.c_str());
  std::abort();
}

void Reset(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  {
    std::ofstream users("users");
    users << "alice:secret\n";
  }
  fs::permissions("users", fs::perms::owner_read | fs::perms::owner_write);
  g_config.root = (plk::fuzz::WorkDir() / "root").string();
  g_config.users_file = "users";
  // The input ends in a close, so no wait lasts; this only bounds a fault.
  g_config.idle_timeout_ms = 2000;
  std::string error;
  if (!g_log.Open("/dev/null", plk::server::LogLevel::kInfo, &error) || !g_users.Load("users", &error) ||
      !g_mailbox.Open(g_config.root, g_users.Ids(), &error)) {
    std::fprintf(stderr, "server set-up: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path root = g_config.root;
  for (const char* area : {"inbox/alice", "sent/alice", "outbox/alice"}) Reset(root / area);
  plk::fuzz::WriteBytes((root / "outbox/alice/ORDERS").c_str(),
                        reinterpret_cast<const unsigned char*>("ten bytes!"), 10);

  const int mode = data[0] % 4;
  const bool framed = mode >= 2;
  std::string stream;
  if (mode == 0) {
    stream.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else if (mode == 1) {
    stream = Login() + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    stream = Login() + Token("PUTXXX") + kStamp + Build(data + 1, size - 1);
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  std::thread client([&] {
    std::size_t at = 0;
    while (at < stream.size()) {
      const ssize_t r = ::send(fds[0], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  plk::server::SessionContext context{};
  context.config = &g_config;
  context.users = &g_users;
  context.mailbox = &g_mailbox;
  context.log = &g_log;
  context.throttle = &g_throttle;
  context.stop_fd = -1;
  plk::server::ServeConnection(context, fds[1], ++g_connection, "fuzz");
  client.join();
  std::string replies;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    replies.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fds[0]);

  if (!fs::is_empty(root / "tmp")) Fail("a temporary upload is left in tmp/");
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name != "inbox" && name != "outbox" && name != "sent" && name != "tmp") {
      Fail("a new entry in the root: " + name);
    }
  }
  for (const char* area : {"inbox", "sent", "outbox"}) {
    for (const auto& e : fs::directory_iterator(root / area)) {
      if (e.path().filename() != "alice") Fail(std::string("a new entry in ") + area);
    }
  }
  for (const auto& e : fs::directory_iterator(root / "sent/alice")) {
    Fail("a file moved to sent/ without a download: " + e.path().string());
  }

  if (!framed) return 0;
  // The frame holds nothing but packets, so the only upload is the harness's.
  plk::fuzz::ReceiveRule rule;
  const std::string packets = stream.substr(Login().size() + 18);
  for (std::size_t at = 0; at + kPacket <= packets.size(); at += kPacket) {
    const auto* p = reinterpret_cast<const unsigned char*>(packets.data() + at);
    if (!rule.Feed({plk::fuzz::TokenIs(p, "DATAXX"), p})) break;
  }
  int stored = 0;
  for (const auto& e : fs::directory_iterator(root / "inbox/alice")) {
    ++stored;
    const std::string file = ReadAll(e.path());
    if (!rule.Allows(file)) {
      Fail("stored a file of " + std::to_string(file.size()) +
           " bytes that the rule does not allow");
    }
  }
  if (stored > 1) Fail("one upload stored twice");
  if (stored == 0 && rule.MustSucceed()) Fail("a faultless upload was not stored");
  const bool confirmed = replies.find(Token("RCVCPL")) != std::string::npos;
  if (confirmed != (stored == 1)) Fail("the confirmation does not match what was stored");
  return 0;
}
