// small_bench: what a small transfer costs whole, as a host pays for it:
// connect, log in, move one file of 100 B to 10 KiB, close.
//
//   small_bench [COUNT] [--cli PLINKARD]
//
// For each size, COUNT uploads, COUNT downloads and COUNT raw connections
// (connect, send the file's bytes, read a one-byte answer, close) against one fast peer in this
// process; three rounds interleaved, the best of each kind kept. With --cli,
// the same transfers once more as a script makes them, one plinkard process
// each (fewer of them: a process start costs far more than a transfer).
#include <fcntl.h>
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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/tokens.h"
#include "plinkard.h"
#include "support/peer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace bench = plk::bench;

constexpr char kRequestName[] = "SMALL";
// Room for every connection of a round that the peer has not taken yet.
constexpr int kBacklog = 4096;

// The fast peer: one connection at a time, each a login and then an upload
// (taken in and confirmed) or a download (the prebuilt stream, then the
// confirmation read), until the client closes. Any token but those two, or
// a connection on the raw port, is read until the close.
class Peer {
 public:
  explicit Peer(const std::vector<unsigned char>* stream) : stream_(stream) {
    lfd_ = bench::Listen(&port_, kBacklog);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_.store(true);
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  uint16_t Port() const { return port_; }
  void Serve(const std::vector<unsigned char>* stream) { stream_.store(stream); }

 private:
  void Run() {
    while (!stop_.load()) {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      bench::SetNoDelay(fd);
      const std::vector<unsigned char>* stream = stream_.load();
      bench::ServeSession(fd, stream != nullptr ? std::span(*stream) : std::span<unsigned char>(),
                          sizeof kRequestName - 1);
      bench::Drain(fd);
      close(fd);
    }
  }

  std::atomic<const std::vector<unsigned char>*> stream_;
  std::atomic<bool> stop_{false};
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Takes connections: reads the file's bytes from each, answers with one
// byte, as a server confirms what it took, and reads on until its close.
class RawSink {
 public:
  RawSink() {
    lfd_ = bench::Listen(&port_, kBacklog);
    thread_ = std::thread([this] {
      std::vector<unsigned char> buf;
      while (!stop_.load()) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) continue;
        bench::SetNoDelay(fd);
        buf.resize(size_.load());
        const unsigned char answer = 1;
        if (bench::ReadExact(fd, buf.data(), buf.size())) bench::WriteAll(fd, &answer, 1);
        bench::Drain(fd);
        close(fd);
      }
    });
  }
  ~RawSink() {
    stop_.store(true);
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  uint16_t Port() const { return port_; }
  // The size of each connection's file from now on.
  void Expect(size_t size) { size_.store(size); }

 private:
  std::atomic<size_t> size_{0};
  std::atomic<bool> stop_{false};
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

double Uploads(uint16_t port, const std::string& path, int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    Require(plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) == 0, "login");
    Require(fnSendFile(path.c_str()) == 0, "upload");
    fnCloseSocket();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Downloads(uint16_t port, const std::string& out, int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    Require(plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) == 0, "login");
    Require(fnRecvFile(kRequestName, out.c_str()) == 0, "download");
    fnCloseSocket();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RawSends(uint16_t port, const std::vector<unsigned char>& data, int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = bench::Connect(port);
    bench::SetNoDelay(fd);  // as the library's own connections are
    unsigned char answer;
    Require(bench::WriteAll(fd, data.data(), data.size()) && bench::ReadExact(fd, &answer, 1),
            "raw send");
    close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One plinkard process per transfer, as a script runs them.
double CliRuns(const std::string& cli, const std::vector<std::string>& args, int count) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cli.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid;
    Require(posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ) == 0, "spawn");
    int status = 0;
    waitpid(pid, &status, 0);
    Require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "plinkard");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  std::string cli;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
      cli = argv[++i];
    } else {
      count = std::atoi(argv[i]);
    }
  }
  if (count <= 0) count = 2000;
  const int cli_count = std::max(1, count / 10);
  const fs::path dir =
      fs::temp_directory_path() / ("plinkard-small-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string src = (dir / "up.bin").string();
  const std::string out = (dir / "down.bin").string();
  setenv("PLINKARD_PASSWORD", "bench", 1);

  Peer peer(nullptr);
  RawSink raw;
  const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
  std::printf(
      "small transfers, each a whole connect + login + transfer + close, native, "
      "in-process, best of 3 interleaved rounds of %d\n",
      count);
  std::printf("%8s %12s %12s %12s %9s %9s %9s", "size", "uploads/s", "downloads/s", "raw/s",
              "up/down", "up/raw", "down/raw");
  if (!cli.empty()) std::printf(" %11s %12s", "cli up/s", "cli down/s");
  std::printf("\n");
  for (const size_t size : {size_t{100}, size_t{1024}, size_t{10240}}) {
    const std::vector<unsigned char> data = bench::PseudoRandomBytes(size);
    const std::vector<unsigned char> stream = bench::PacketStream(data);
    {
      FILE* f = std::fopen(src.c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    peer.Serve(&stream);
    raw.Expect(size);
    double up = 1e30, down = 1e30, rawt = 1e30;
    for (int round = 0; round < 3; ++round) {
      up = std::min(up, Uploads(peer.Port(), src, count));
      down = std::min(down, Downloads(peer.Port(), out, count));
      rawt = std::min(rawt, RawSends(raw.Port(), data, count));
    }
    Require(fs::file_size(out) == size, "downloaded size");
    std::printf("%8zu %12.0f %12.0f %12.0f %9.2f %9.2f %9.2f", size, count / up, count / down,
                count / rawt, rawt == 0 ? 0 : down / up, rawt / up, rawt / down);
    if (!cli.empty()) {
      double cup = 1e30, cdown = 1e30;
      for (int round = 0; round < 3; ++round) {
        cup = std::min(
            cup, CliRuns(cli, {"send", "--server", server, "--user", "bench", src}, cli_count));
        cdown = std::min(
            cdown, CliRuns(cli, {"recv", "--server", server, "--user", "bench", kRequestName, out},
                           cli_count));
      }
      std::printf(" %11.0f %12.0f", cli_count / cup, cli_count / cdown);
    }
    std::printf("\n");
  }
  fs::remove_all(dir);
  return 0;
}
