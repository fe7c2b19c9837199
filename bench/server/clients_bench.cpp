// clients_bench: plinkard-server under many clients at once. The server runs
// as its own process (the build's program, logging to a file), so that its
// CPU time is its own; the clients are raw sockets on threads of this
// process, each a whole connect + login + transfer + close in a loop.
//
//   clients_bench [SECONDS [DIR [GRACES]]]
//     SECONDS  each run's length (default 3)
//     DIR      the work folder's parent (default the temporary folder)
//     GRACES   comma-separated --request-grace values for the download
//              runs (default 5)
//
// Figures, each the best of two runs with the kinds taking turns:
//   polls that find nothing (NODATA at once) with 8, 64 and 256 clients,
//     a second, and as a ratio to 8 clients;
//   downloads of 1000-byte files with 8, 64 and 256 clients, a second and
//     per client, for each grace; every file is put back into the outbox
//     by a helper as soon as it reaches sent/;
//   uploads of 10 KiB with 8 clients: a second and the server's CPU time
//     per upload, distinct stamps and one shared stamp;
//   for each run, the listen queue overflows of the system (TcpExt
//     ListenOverflows; run it in a network namespace of its own).
// Nothing here asserts a time: goals are read off the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"

#ifndef PLINKARD_SERVER_EXE
#error "the build names the server program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bench = plk::bench;
using Clock = std::chrono::steady_clock;

constexpr int kClientCounts[] = {8, 64, 256};
constexpr int kPoolPerClient = 16;
constexpr std::size_t kDownloadSize = 1000;
constexpr std::size_t kUploadSize = 10 * 1024;

long long ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "ListenOverflows") return std::atoll(value.c_str());
    }
  }
  return -1;
}

double ServerCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, int grace) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const std::string root = (dir / "root").string(), users = (dir / "users").string(),
                      log = (dir / "server.log").string(), g = std::to_string(grace);
    // PLINKARD_BENCH_SERVER names another build's program to compare with,
    // one that may predate the per-address limit and the grace option.
    const char* other = std::getenv("PLINKARD_BENCH_SERVER");
    std::vector<std::string> args{other != nullptr ? other : PLINKARD_SERVER_EXE,
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--root",
                                  root,
                                  "--users",
                                  users,
                                  "--log",
                                  log,
                                  "--max-clients",
                                  "300",
                                  "--queue",
                                  "300",
                                  "--outbox-settle",
                                  "0"};
    if (other == nullptr) {
      for (const char* a : {"--max-per-address", "1000", "--request-grace"}) args.push_back(a);
      args.push_back(g);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      std::fprintf(stderr, "server did not start: %s\n", line.c_str());
      std::exit(1);
    }
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  bench::SetNoDelay(fd);
  return fd;
}

std::string Token(plk::Token t) {
  unsigned char b[8];
  plk::PutToken(b, t);
  return std::string(reinterpret_cast<char*>(b), 8);
}

bool Send(int fd, const std::string& s) {
  return bench::WriteAll(fd, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

bool Expect(int fd, plk::Token t) {
  unsigned char b[8];
  return bench::ReadExact(fd, b, 8) && plk::IsToken(b, t);
}

// A connection logged in as bench, or -1.
int LoggedIn(std::uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  std::string login = Token(plk::Token::kLoginRequest);
  login += "bench" + std::string(10, ' ') + "bench" + std::string(5, ' ');
  if (!Send(fd, login) || !Expect(fd, plk::Token::kLoginAccepted)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Poll(std::uint16_t port) {
  const int fd = LoggedIn(port);
  if (fd < 0) return false;
  const bool ok = Send(fd, Token(plk::Token::kGet) + "NONE") && Expect(fd, plk::Token::kNoData);
  close(fd);
  return ok;
}

// 1: the file came; 0: NODATA (not back in the outbox yet); -1: a failure.
int Download(std::uint16_t port, const std::string& name) {
  const int fd = LoggedIn(port);
  if (fd < 0) return -1;
  int result = -1;
  unsigned char packet[1024];
  if (Send(fd, Token(plk::Token::kGet) + name)) {
    for (;;) {
      if (!bench::ReadExact(fd, packet, 8)) break;
      if (plk::IsToken(packet, plk::Token::kNoData)) {
        result = 0;
        break;
      }
      if (!bench::ReadExact(fd, packet + 8, sizeof packet - 8)) break;
      if (plk::IsToken(packet, plk::Token::kLast)) {
        result = Send(fd, Token(plk::Token::kComplete)) ? 1 : -1;
        break;
      }
    }
  }
  close(fd);
  return result;
}

bool Upload(std::uint16_t port, const std::string& stamp,
            const std::vector<unsigned char>& stream) {
  const int fd = LoggedIn(port);
  if (fd < 0) return false;
  const bool ok =
      Send(fd, Token(plk::Token::kPut) + stamp) && Expect(fd, plk::Token::kServerReady) &&
      bench::WriteAll(fd, stream.data(), stream.size()) && Expect(fd, plk::Token::kComplete);
  close(fd);
  return ok;
}

struct Result {
  double per_second = 0;
  long long done = 0, misses = 0, failures = 0, overflows = 0;
  double cpu_per_op_us = 0;
};

// Runs body(client, iteration) on clients threads for seconds.
template <typename Body>
Result RunClients(int clients, double seconds, pid_t server, Body body) {
  std::atomic<long long> done{0}, misses{0}, failures{0};
  std::atomic<bool> stop{false};
  const long long overflows = ListenOverflows();
  const double cpu = ServerCpuSeconds(server);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (long long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const int r = body(c, i);
        (r > 0 ? done : r == 0 ? misses : failures).fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Result r;
  r.done = done.load();
  r.misses = misses.load();
  r.failures = failures.load();
  r.per_second = static_cast<double>(r.done) / elapsed;
  r.overflows = ListenOverflows() - overflows;
  r.cpu_per_op_us =
      r.done > 0 ? (ServerCpuSeconds(server) - cpu) * 1e6 / static_cast<double>(r.done) : 0;
  return r;
}

Result Best(const Result& a, const Result& b) { return a.per_second >= b.per_second ? a : b; }

std::string NameOf(int client, int k) {
  char name[32];
  std::snprintf(name, sizeof name, "C%03dF%02d", client, k);
  return name;
}

// Puts what reaches sent/ back into the outbox, and empties the inbox,
// until stop.
void Recycle(const fs::path& root, const std::atomic<bool>& stop) {
  const fs::path sent = root / "sent" / "bench", outbox = root / "outbox" / "bench",
                 inbox = root / "inbox" / "bench";
  while (!stop.load()) {
    std::error_code ec;
    // Under its own name again: one that found its name taken in sent/
    // got a suffix there.
    for (const auto& e : fs::directory_iterator(sent, ec)) {
      const std::string name = e.path().filename().string();
      fs::rename(e.path(), outbox / name.substr(0, name.find('-')), ec);
    }
    // Uploads under their own stamps go; those sharing one stay, so that
    // their names pile up as they do for a host whose clock is fixed.
    for (const auto& e : fs::directory_iterator(inbox, ec)) {
      if (e.path().filename().string().rfind("0101000000", 0) != 0) fs::remove(e.path(), ec);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Print(const char* what, int clients, const Result& r, const Result* base) {
  std::printf("%-28s %3d clients: %8.0f a second  %7.1f per client", what, clients, r.per_second,
              r.per_second / clients);
  if (base != nullptr) std::printf("  %.2fx 8 clients", r.per_second / base->per_second);
  if (r.cpu_per_op_us > 0) std::printf("  server CPU %.0f us each", r.cpu_per_op_us);
  std::printf("  (misses %lld, failures %lld, listen overflows %lld)\n", r.misses, r.failures,
              r.overflows);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::vector<int> graces;
  {
    std::istringstream list(argc > 3 ? argv[3] : "5");
    for (std::string g; std::getline(list, g, ',');) graces.push_back(std::atoi(g.c_str()));
  }
  dir /= "plinkard-clients-bench-" + std::to_string(getpid());
  const fs::path root = dir / "root";
  fs::create_directories(root / "outbox" / "bench");
  {
    std::ofstream users(dir / "users");
    users << "bench:bench\n";
  }
  fs::permissions(dir / "users", fs::perms::owner_read | fs::perms::owner_write);
  const auto file = bench::PseudoRandomBytes(kDownloadSize, 7);
  const int max_clients = kClientCounts[std::size(kClientCounts) - 1];
  for (int c = 0; c < max_clients; ++c) {
    for (int k = 0; k < kPoolPerClient; ++k) {
      std::ofstream(root / "outbox" / "bench" / NameOf(c, k), std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
    }
  }
  const auto upload = bench::PacketStream(bench::PseudoRandomBytes(kUploadSize, 9));
  std::atomic<bool> stop{false};
  std::thread recycler(Recycle, root, std::cref(stop));

  std::printf(
      "runs of %.1f s, best of two; server: --max-clients 300 --queue 300 "
      "--max-per-address 1000 --outbox-settle 0, log to a file\n",
      seconds);
  for (const int grace : graces) {
    ServerProcess server(dir, grace);
    const std::uint16_t port = server.Port();
    Result polls[3], downloads[3];
    // PLINKARD_BENCH_UPLOADS_ONLY: only the uploads, to profile them.
    const bool uploads_only = std::getenv("PLINKARD_BENCH_UPLOADS_ONLY") != nullptr;
    for (int round = 0; round < (uploads_only ? 0 : 2); ++round) {
      for (std::size_t i = 0; i < std::size(kClientCounts); ++i) {
        const int n = kClientCounts[i];
        polls[i] = Best(polls[i], RunClients(n, seconds, server.Pid(),
                                             [&](int, long long) { return Poll(port) ? 1 : -1; }));
        downloads[i] =
            Best(downloads[i], RunClients(n, seconds, server.Pid(), [&](int c, long long k) {
                   return Download(port, NameOf(c, static_cast<int>(k % kPoolPerClient)));
                 }));
      }
    }
    std::printf("--request-grace %d\n", grace);
    for (std::size_t i = 0; i < std::size(kClientCounts); ++i) {
      Print("poll NODATA", kClientCounts[i], polls[i], &polls[0]);
    }
    for (std::size_t i = 0; i < std::size(kClientCounts); ++i) {
      Print("download 1000 B", kClientCounts[i], downloads[i], &downloads[0]);
    }
    if (grace != graces.front()) continue;
    std::atomic<long long> stamp{0};
    Result distinct, shared;
    for (int round = 0; round < 2; ++round) {
      distinct = Best(distinct, RunClients(8, seconds, server.Pid(), [&](int, long long) {
                        char s[24];
                        std::snprintf(s, sizeof s, "%010lld", 1000000000LL + stamp.fetch_add(1));
                        return Upload(port, s, upload) ? 1 : -1;
                      }));
      shared = Best(shared, RunClients(8, seconds, server.Pid(), [&](int, long long) {
                      return Upload(port, "0101000000", upload) ? 1 : -1;
                    }));
    }
    Print("upload 10 KiB, own stamps", 8, distinct, nullptr);
    Print("upload 10 KiB, one stamp", 8, shared, nullptr);
  }
  stop.store(true);
  recycler.join();
  if (std::getenv("PLINKARD_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return 0;
}
