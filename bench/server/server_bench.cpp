// server_bench: small transfers against plinkard-server, each a whole
// connect + login + transfer + close through the library in this process,
// against the same transfers with a minimal fast peer in the same run.
//
//   server_bench [COUNT] [DIR]   COUNT downloads and COUNT uploads of each
//                                kind (default 1000), files of 100 B to
//                                10 KiB, and COUNT polls of each kind that
//                                find nothing, under DIR (default the
//                                temporary folder)
//
// The fast peers know the conversation in advance and do nothing else: a
// source that reads the login and the request and writes the file's
// prebuilt packets in one write, and a sink that takes packets until the
// LASTXX one and confirms. plinkard-server runs in this process, as the
// tests run it, logging to a file.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/tokens.h"
#include "plinkard-server/server.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "support/peer.h"
#include "support/reference_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace bench = plk::bench;

// The file sizes, in turn.
constexpr std::size_t kSizes[] = {100, 1000, 1010, 2500, 5000, 7777, 10240};
constexpr std::size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];
// Every request name has this many characters, so the fast source knows
// the request's length.
constexpr std::size_t kNameLength = 8;
constexpr int kBacklog = 64;

std::string NameOf(int i) {
  char name[kNameLength + 1];
  std::snprintf(name, sizeof name, "D%07u", static_cast<unsigned>(i) % 10000000u);
  return name;
}

void WriteFile(const fs::path& path, const std::vector<unsigned char>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// Reads until the client closes, then closes: the client ends every
// conversation.
void EndConnection(int fd) {
  bench::Drain(fd);
  close(fd);
}

int Accept(int lfd) {
  const int fd = accept(lfd, nullptr, nullptr);
  bench::SetNoDelay(fd);
  return fd;
}

void FastSource(int lfd, const std::vector<std::vector<unsigned char>>* streams, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = Accept(lfd);
    bench::ServeSession(fd, (*streams)[static_cast<std::size_t>(i) % kSizeCount], kNameLength);
    EndConnection(fd);
  }
}

void FastSink(int lfd, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = Accept(lfd);
    bench::ServeSession(fd, {}, 0);
    EndConnection(fd);
  }
}

void LogIn(std::uint16_t port) {
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) != 0) {
    std::fprintf(stderr, "login failed: %s\n", plk::g_state.ErrorText);
    std::exit(1);
  }
}

// count downloads of request names first, first + 1, ...: seconds.
double Downloads(std::uint16_t port, int first, int count, const std::string& out) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    LogIn(port);
    const int r = fnRecvFile(NameOf(first + i).c_str(), out.c_str());
    fnCloseSocket();
    if (r != 0) {
      std::fprintf(stderr, "download %d failed: %d %s\n", first + i, r, plk::g_state.ErrorText);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// count polls that the server answers NODATA: seconds.
double Polls(std::uint16_t port, int count, const char* name, const std::string& out) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    LogIn(port);
    const int r = fnRecvFile(name, out.c_str());
    fnCloseSocket();
    if (r != 2) {
      std::fprintf(stderr, "poll %d for %s: %d, not NODATA: %s\n", i, name, r,
                   plk::g_state.ErrorText);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Uploads(std::uint16_t port, int count, const std::vector<std::string>& files) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    LogIn(port);
    const int r = fnSendFile(files[static_cast<std::size_t>(i) % kSizeCount].c_str());
    fnCloseSocket();
    if (r != 0) {
      std::fprintf(stderr, "upload %d failed: %d %s\n", i, r, plk::g_state.ErrorText);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  dir /= "plinkard-server-bench-" + std::to_string(getpid());
  fs::create_directories(dir);
  if (count <= 0) return 1;

  std::vector<std::vector<unsigned char>> contents, streams;
  std::vector<std::string> files;
  for (std::size_t k = 0; k < kSizeCount; ++k) {
    contents.push_back(bench::PseudoRandomBytes(kSizes[k], static_cast<std::uint32_t>(k + 1)));
    streams.push_back(bench::PacketStream(contents.back()));
    files.push_back((dir / ("up" + std::to_string(k))).string());
    WriteFile(files.back(), contents.back());
  }
  const std::string out = (dir / "got.bin").string();

  plk::server::Server server;
  bench::StartServer(&server, dir, dir / "root");
  // Every download of the server takes a file of its own out of the
  // outbox: all of them are put there before any clock starts.
  constexpr int kRuns = 3;
  const fs::path outbox = dir / "root" / "outbox" / "bench";
  for (int i = 0; i < kRuns * count; ++i) {
    WriteFile(outbox / NameOf(i), contents[static_cast<std::size_t>(i) % kSizeCount]);
  }
  std::thread run([&] { server.Run(); });

  // Each figure is the best of three, the kinds taking turns, so that a
  // busy moment of the machine does not fall on one kind alone.
  double fast_down = 1e9, server_down = 1e9, fast_up = 1e9, server_up = 1e9;
  double poll_none = 1e9, poll_prefix = 1e9;
  for (int r = 0; r < kRuns; ++r) {
    // Polls with nothing to fetch: for a name no file begins with, and for
    // "D", which begins every file's name, so the server must wait for the
    // request's end to know it is not one of them.
    poll_none = std::min(poll_none, Polls(server.Port(), count, "NONE", out));
    poll_prefix = std::min(poll_prefix, Polls(server.Port(), count, "D", out));
    {
      std::uint16_t port = 0;
      const int lfd = bench::Listen(&port, kBacklog);
      std::thread source(FastSource, lfd, &streams, count);
      fast_down = std::min(fast_down, Downloads(port, 0, count, out));
      source.join();
      close(lfd);
    }
    server_down = std::min(server_down, Downloads(server.Port(), r * count, count, out));
    {
      std::uint16_t port = 0;
      const int lfd = bench::Listen(&port, kBacklog);
      std::thread sink(FastSink, lfd, count);
      fast_up = std::min(fast_up, Uploads(port, count, files));
      sink.join();
      close(lfd);
    }
    server_up = std::min(server_up, Uploads(server.Port(), count, files));
  }
  server.Stop();
  run.join();

  const double n = count;
  std::printf(
      "%d transfers of 100 B to 10 KiB each, every one a connect, login, transfer, "
      "close\n",
      count);
  std::printf("download, fast source    : %8.0f a second\n", n / fast_down);
  std::printf("download, plinkard-server: %8.0f a second  %.3fx the fast source\n", n / server_down,
              fast_down / server_down);
  std::printf("poll NODATA, no file     : %8.0f a second\n", n / poll_none);
  std::printf(
      "poll NODATA, a file's prefix: %5.0f a second  (the quiet wait of every poll before)\n",
      n / poll_prefix);
  std::printf("upload, fast sink        : %8.0f a second\n", n / fast_up);
  std::printf("upload, plinkard-server  : %8.0f a second  %.3fx the fast sink\n", n / server_up,
              fast_up / server_up);
  fs::remove_all(dir);
  return 0;
}
