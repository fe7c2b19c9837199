// tls_bench: uploads and downloads through the library to the reference
// server over TLS, against the same transfers in the clear, in one run.
//
//   tls_bench CERT_DIR WORK_DIR [SIZE_MIB ...]   (default 64 256)
//
// CERT_DIR holds what tests/support/tls/make_certs.sh makes. Both servers run
// in this process on loopback; each figure is the best of three runs, and
// the ratio is TLS throughput over plain throughput.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls_bench CERT_DIR WORK_DIR [SIZE_MIB ...]\n");
    return 2;
  }
  const fs::path certs = argv[1];
  const fs::path work = argv[2];
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {64, 256};
  fs::create_directories(work);
  Running plain, tls;
  Start(&plain, work, "plain", certs, false);
  Start(&tls, work, "tls", certs, true);
  plk::TlsSettings settings{};
  settings.enabled = true;
  plk::CopyText(settings.ca_file, (certs / "ca.pem").string().c_str());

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
