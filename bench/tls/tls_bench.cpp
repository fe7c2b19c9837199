// tls_bench: uploads and downloads through the library to the reference
// server over TLS, against the same transfers in the clear, in one run.
//
//   tls_bench CERT_DIR WORK_DIR [SIZE_MIB ...]   (default 64 256)
//   tls_bench CERT_DIR WORK_DIR small [COUNT]    (default 300)
//
// CERT_DIR holds what tests/support/tls/make_certs.sh makes. Both servers run
// in this process on loopback; each figure is the best of three runs, and
// the ratio is TLS throughput over plain throughput. "small" measures what a
// host pays for small traffic, a connection each (connect, log in, one step,
// close): polls that find nothing and 1 KiB uploads, COUNT of each per
// round, plain and TLS in turns, the best of three rounds. (A download from
// this server takes about a second whatever the transport: its figure
// would tell nothing of TLS.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/tls_settings.h"
#include "plinkard-server/server.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "status/text.h"
#include "support/reference_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 3;

struct Running {
  plk::server::Server server;
  std::thread thread;
  fs::path root;
  ~Running() {
    server.Stop();
    if (thread.joinable()) thread.join();
  }
};

// The server's users, log and root all under work/name.
void Start(Running* r, const fs::path& work, const char* name, const fs::path& certs, bool tls) {
  const fs::path dir = work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  r->root = dir / "root";
  plk::server::Config config;
  if (tls) {
    config.tls_cert = (certs / "server.pem").string();
    config.tls_key = (certs / "server.key").string();
  }
  plk::bench::StartServer(&r->server, dir, r->root, config);
  r->thread = std::thread([r] { r->server.Run(); });
}

void Connect(const Running& r) {
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", r.server.Port()) != 0) {
    std::fprintf(stderr, "tls_bench: connect: %s", plk::g_state.ErrorText);
    std::exit(1);
  }
}

// Seconds of the best upload of path.
double Upload(const Running& r, const std::string& path) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    Connect(r);
    const auto t0 = Clock::now();
    if (fnSendFile(path.c_str()) != 0) {
      std::fprintf(stderr, "tls_bench: upload: %s", plk::g_state.ErrorText);
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    fnCloseSocket();
    fs::remove_all(r.root / "inbox" / "bench");
    fs::create_directories(r.root / "inbox" / "bench");
  }
  return best;
}

// Seconds of the best download of the file at path.
double Download(const Running& r, const std::string& path, const fs::path& out) {
  double best = 1e9;
  const fs::path served = r.root / "outbox" / "bench" / "BENCH";
  for (int i = 0; i < kRuns; ++i) {
    // The server moves a delivered file to sent/ after the library has
    // returned: the next copy goes in only once the last one is gone, or the
    // server moves the new copy and has nothing to send.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (fs::exists(served)) {
      if (Clock::now() > limit) {
        std::fprintf(stderr, "tls_bench: the server kept %s\n", served.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::copy_file(path, served);
    Connect(r);
    const auto t0 = Clock::now();
    if (fnRecvFile("BENCH", out.c_str()) != 0) {
      std::fprintf(stderr, "tls_bench: download: %s", plk::g_state.ErrorText);
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    fnCloseSocket();
    fs::remove(out);
  }
  return best;
}

// Seconds per connection of count small steps of kind (0 a poll that finds
// nothing, 1 an upload of file), each with a connection of its own; what
// the server stores is cleared outside the time taken.
double SmallRound(const Running& r, int kind, int count, const fs::path& file,
                  const fs::path& out) {
  double total = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    Connect(r);
    const int rc =
        kind == 0 ? fnRecvFile("NOTHING", out.string().c_str()) : fnSendFile(file.string().c_str());
    fnCloseSocket();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (kind != 0 && rc != 0) {
      std::fprintf(stderr, "tls_bench: small transfer: %s", plk::g_state.ErrorText);
      std::exit(1);
    }
    std::error_code ec;
    if (kind == 1) {
      for (const auto& e : fs::directory_iterator(r.root / "inbox" / "bench", ec)) {
        fs::remove(e.path(), ec);
      }
    }
    fs::remove(out, ec);
  }
  return total / count;
}

void Small(const Running& plain, const Running& tls, const plk::TlsSettings& settings,
           const fs::path& work, int count) {
  const fs::path file = work / "small.bin";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < 1024; ++i) std::fputc(i * 7 & 0xFF, f);
    std::fclose(f);
  }
  const fs::path out = work / "small-out.bin";
  const char* names[] = {"poll", "1 KiB up"};
  std::printf("%-11s %12s %12s %7s\n", "kind", "plain /s", "TLS /s", "ratio");
  for (int kind = 0; kind < 2; ++kind) {
    double best_plain = 1e9;
    double best_tls = 1e9;
    for (int round = 0; round < kRuns; ++round) {
      plk::SetTlsForAllConnections(nullptr);
      best_plain = std::min(best_plain, SmallRound(plain, kind, count, file, out));
      plk::SetTlsForAllConnections(&settings);
      best_tls = std::min(best_tls, SmallRound(tls, kind, count, file, out));
    }
    std::printf("%-11s %12.0f %12.0f %6.3fx\n", names[kind], 1 / best_plain, 1 / best_tls,
                best_plain / best_tls);
    std::fflush(stdout);
  }
  plk::SetTlsForAllConnections(nullptr);
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls_bench CERT_DIR WORK_DIR [SIZE_MIB ...]\n");
    return 2;
  }
  const fs::path certs = argv[1];
  const fs::path work = argv[2];
  const bool small = argc > 3 && std::string(argv[3]) == "small";
  std::vector<long> sizes;
  for (int i = 3; i < argc && !small; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {64, 256};
  fs::create_directories(work);
  Running plain, tls;
  Start(&plain, work, "plain", certs, false);
  Start(&tls, work, "tls", certs, true);
  plk::TlsSettings settings{};
  settings.enabled = true;
  plk::CopyText(settings.ca_file, (certs / "ca.pem").string().c_str());
  if (small) {
    Small(plain, tls, settings, work, argc > 4 ? std::atoi(argv[4]) : 300);
    return 0;
  }

  std::printf("%-10s %-9s %12s %12s %7s\n", "size", "transfer", "plain MB/s", "TLS MB/s", "ratio");
  for (const long mib : sizes) {
    const fs::path file = work / "data.bin";
    {
      std::vector<unsigned char> block(1 << 20);
      unsigned x = 12345;
      FILE* f = std::fopen(file.c_str(), "wb");
      for (long m = 0; m < mib; ++m) {
        for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
    }
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    const fs::path out = work / "out.bin";
    plk::SetTlsForAllConnections(nullptr);
    const double up_plain = Upload(plain, file.string());
    const double down_plain = Download(plain, file.string(), out);
    plk::SetTlsForAllConnections(&settings);
    const double up_tls = Upload(tls, file.string());
    const double down_tls = Download(tls, file.string(), out);
    std::printf("%4ld MiB   %-9s %12.1f %12.1f %6.2fx\n", mib, "upload", mb / up_plain, mb / up_tls,
                up_plain / up_tls);
    std::printf("%4ld MiB   %-9s %12.1f %12.1f %6.2fx\n", mib, "download", mb / down_plain,
                mb / down_tls, down_plain / down_tls);
    std::fflush(stdout);
    fs::remove(file);
  }
  plk::SetTlsForAllConnections(nullptr);
  return 0;
}
