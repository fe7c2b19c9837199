// transfer_bench: upload and download of one file over loopback through the
// library, against raw TCP carrying the same bytes in the same run.
//
//   transfer_bench [SIZE_MIB] [DIR]     throughput table (default 256 MiB),
//                                       then many small downloads (left out
//                                       when PLINKARD_BENCH_NO_SMALL is set)
//   transfer_bench --memory SIZE_MIB    one upload and one download, then the
//                                       peak resident size (for memory growth)
//   transfer_bench --resends [SIZE_KIB] a download from plinkard-server with
//                                       every 5th packet damaged, against the
//                                       same download undamaged (default
//                                       2000 KiB)
//
// The servers are minimal: a sink that logs in, takes packets and confirms,
// and a source that serves a prebuilt stream of packets. The anchors do what
// the library must do at least: the uploads read the file in 1 MiB pieces
// (or let sendfile copy it), the downloads write it in 1 MiB pieces under a
// temporary name and put it in place so that it survives a power cut. The resend case
// runs the reference server in this process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#if PLINKARD_BENCH_WITH_SERVER
#include "plinkard-server/server.h"
#include "support/reference_server.h"
#endif
#include "plinkard.h"
#include "support/peer.h"
#include "transfer/packet.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace bench = plk::bench;

// A host's progress function that only counts its calls.
std::atomic<long> g_progress_calls{0};
int PLINKARD_CALL CountProgress(int, double, double, int) {
  g_progress_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Upload sink: takes packets in large reads until LASTXX, then confirms.
void SinkServer(int lfd) {
  const int fd = accept(lfd, nullptr, nullptr);
  bench::ServeSession(fd, {}, 0);
  bench::Drain(fd);
  close(fd);
}

// Download source: serves a prebuilt packet stream in 64 KiB writes, then
// reads the confirmation. The stream is built before the clock starts, as
// the raw source's bytes are, so both measure the receiving side.
void SourceServer(int lfd, const std::vector<unsigned char>* stream, size_t name_len) {
  const int fd = accept(lfd, nullptr, nullptr);
  bench::ServeSession(fd, *stream, name_len);
  bench::Drain(fd);
  close(fd);
}

// The same, building packets from the file as it goes: for the memory runs,
// where no whole file may sit in the bench's own memory.
void StreamingSourceServer(int lfd, std::string path, size_t name_len) {
  const int fd = accept(lfd, nullptr, nullptr);
  bench::AcceptLogin(fd);
  std::vector<unsigned char> req(plk::kTokenSize + name_len);
  bench::ReadExact(fd, req.data(), req.size());
  FILE* in = std::fopen(path.c_str(), "rb");
  std::vector<unsigned char> out(64 * plk::kPacketSizeBytes);
  uint32_t block = 1;
  for (bool done = false; !done;) {
    size_t packets = 0;
    while (packets < 64 && !done) {
      unsigned char* p = out.data() + packets * plk::kPacketSizeBytes;
      const size_t n = std::fread(p + plk::kDataOffset, 1, plk::kBlockSize, in);
      plk::FinishPacket(p, block++, n);
      ++packets;
      done = n < plk::kBlockSize;
    }
    bench::WriteAll(fd, out.data(), packets * plk::kPacketSizeBytes);
  }
  std::fclose(in);
  unsigned char t[plk::kTokenSize];
  bench::ReadExact(fd, t, sizeof t);
  bench::Drain(fd);
  close(fd);
}

// The anchors' reads and writes of bulk data.
constexpr size_t kAnchorChunk = size_t{1} << 20;
// How much a flushing receiver writes before it starts that part's writeback.
constexpr off_t kWritebackEvery = off_t{8} << 20;

// Raw reference: the file's bytes over TCP in 1 MiB reads of the file and
// writes to the socket, or with sendfile, which copies them in the kernel.
double RawSend(const std::string& path, bool use_sendfile) {
  uint16_t port = 0;
  const int lfd = bench::Listen(&port, 4);
  std::thread sink([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    bench::Drain(fd);
    close(fd);
  });
  auto t0 = Clock::now();
  int fd = bench::Connect(port);
  const int in = open(path.c_str(), O_RDONLY);
  if (use_sendfile) {
    while (sendfile(fd, in, nullptr, 1 << 30) > 0) {
    }
  } else {
    std::vector<unsigned char> buf(kAnchorChunk);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
      bench::WriteAll(fd, buf.data(), static_cast<size_t>(n));
    }
  }
  close(in);
  shutdown(fd, SHUT_WR);
  sink.join();
  close(fd);
  close(lfd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Raw reference for a download that survives a power cut, as the library
// makes one: the output opened under a temporary name inside the timed
// part, filled in 1 MiB reads and writes, flushed, renamed into place, and
// its folder flushed. With writeback, each 8 MiB written is handed to the
// device at once (sync_file_range), so the final flush has little left.
double RawReceive(const std::vector<unsigned char>& file, const fs::path& dir, bool writeback) {
  uint16_t port = 0;
  const int lfd = bench::Listen(&port, 4);
  std::thread source([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    bench::WriteChunked(fd, file);
    close(fd);
  });
  const std::string temp = (dir / "raw.part").string();
  const std::string out = (dir / "raw.bin").string();
  std::vector<unsigned char> buf(kAnchorChunk);
  auto t0 = Clock::now();
  int fd = bench::Connect(port);
  const int ofd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (ofd < 0) Fail("raw receive: open");
  off_t written = 0, started = 0;
  for (bool end = false; !end;) {
    size_t have = 0;
    while (have < buf.size()) {
      const ssize_t r = read(fd, buf.data() + have, buf.size() - have);
      if (r <= 0) {
        end = true;
        break;
      }
      have += static_cast<size_t>(r);
    }
    for (size_t done = 0; done < have;) {
      const ssize_t w = write(ofd, buf.data() + done, have - done);
      if (w <= 0) Fail("raw receive: write");
      done += static_cast<size_t>(w);
    }
    written += static_cast<off_t>(have);
    if (writeback && written - started >= kWritebackEvery) {
      sync_file_range(ofd, started, written - started, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
  }
  if (fsync(ofd) != 0 || close(ofd) != 0) Fail("raw receive: flush");
  if (rename(temp.c_str(), out.c_str()) != 0) Fail("raw receive: rename");
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) Fail("raw receive: flush of the folder");
  close(dfd);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  source.join();
  close(fd);
  close(lfd);
  if (fs::file_size(out) != file.size()) {
    std::fprintf(stderr, "raw receive: size mismatch\n");
    std::exit(1);
  }
  return secs;
}

// One login and transfer against the peer that serve runs on a listener of
// its own: the seconds from the connect to the transfer's end. A failure
// ends the process, what naming the transfer.
template <typename Serve, typename Transfer>
double TimedTransfer(const char* what, Serve serve, Transfer transfer) {
  uint16_t port = 0;
  const int lfd = bench::Listen(&port, 4);
  std::thread server(serve, lfd);
  auto t0 = Clock::now();
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) != 0) {
    std::fprintf(stderr, "login failed\n");
    std::exit(1);
  }
  const int r = transfer();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fnCloseSocket();
  server.join();
  close(lfd);
  if (r != 0) {
    std::fprintf(stderr, "%s failed: %d\n", what, r);
    std::exit(1);
  }
  return secs;
}

double Upload(const std::string& path) {
  return TimedTransfer("upload", SinkServer, [&] { return fnSendFile(path.c_str()); });
}

// stream: the prebuilt packets, or null to build them from the file at path.
double Download(const std::vector<unsigned char>* stream, const std::string& path,
                const std::string& out_path) {
  const std::string name = "BENCH";
  return TimedTransfer(
      "download",
      [&](int lfd) {
        if (stream != nullptr) {
          SourceServer(lfd, stream, name.size());
        } else {
          StreamingSourceServer(lfd, path, name.size());
        }
      },
      [&] { return fnRecvFile(name.c_str(), out_path.c_str()); });
}

std::vector<unsigned char> MakeFile(const std::string& path, size_t bytes);

#if PLINKARD_BENCH_WITH_SERVER
// A download of the file at path from plinkard-server, every Kth new
// packet sent damaged (0: none), each asked for again by the library.
double ServerDownload(const fs::path& dir, const std::string& path, std::uint32_t corrupt_every) {
  const fs::path root = dir / "server";
  fs::remove_all(root);
  plk::server::Faults faults;
  faults.corrupt_every = corrupt_every;
  plk::server::Server server;
  bench::StartServer(&server, dir, root, faults);
  fs::copy_file(path, root / "outbox" / "bench" / "BENCH");
  std::thread run([&] { server.Run(); });
  const std::string out = (dir / "served.bin").string();
  auto t0 = Clock::now();
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", server.Port()) != 0) {
    std::fprintf(stderr, "login failed\n");
    std::exit(1);
  }
  const int r = fnRecvFile("BENCH", out.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fnCloseSocket();
  server.Stop();
  run.join();
  if (r != 0 || fs::file_size(out) != fs::file_size(path)) {
    std::fprintf(stderr, "download from the server failed: %d\n", r);
    std::exit(1);
  }
  fs::remove(out);
  return secs;
}

// The same file undamaged, then with every 5th packet damaged.
int ResendBench(size_t kib) {
  fs::path dir =
      fs::temp_directory_path() / ("plinkard-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string src = (dir / "source.bin").string();
  MakeFile(src, kib * 1000);
  auto best = [](auto run) {
    double t = run();
    for (int i = 0; i < 2; ++i) t = std::min(t, run());
    return t;
  };
  const double clean = best([&] { return ServerDownload(dir, src, 0); });
  const double damaged = best([&] { return ServerDownload(dir, src, 5); });
  std::printf("file: %zu KB from plinkard-server\n", kib);
  std::printf("download, nothing damaged        : %8.3f s\n", clean);
  std::printf("download, every 5th packet resent: %8.3f s  %.2fx the undamaged download\n", damaged,
              damaged / clean);
  fs::remove_all(dir);
  return 0;
}
#else
int ResendBench(size_t) {
  std::fprintf(stderr, "built without plinkard-server: no resend case\n");
  return 1;
}
#endif
// Many downloads of one small file into the same output, each on a
// connection of its own as a host makes them, against raw TCP receiving the
// same bytes into a file: what a download costs beyond the bytes (the
// request, the packets, making and putting the file in place). Only the
// transfers are timed, not the connections.
void SmallSourceServer(int lfd, const std::vector<unsigned char>* stream, size_t name_len,
                       int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = accept(lfd, nullptr, nullptr);
    bench::ServeSession(fd, *stream, name_len);
    close(fd);
  }
}

double SmallDownloads(const std::vector<unsigned char>& stream, const std::string& out_path,
                      int count) {
  uint16_t port = 0;
  const int lfd = bench::Listen(&port, 4);
  const std::string name = "SMALL";
  std::thread server(SmallSourceServer, lfd, &stream, name.size(), count);
  // Only the downloads count, not the connections around them.
  double secs = 0;
  for (int i = 0; i < count; ++i) {
    if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) != 0) {
      std::fprintf(stderr, "login failed\n");
      std::exit(1);
    }
    auto t0 = Clock::now();
    if (fnRecvFile(name.c_str(), out_path.c_str()) != 0) {
      std::fprintf(stderr, "small download failed\n");
      std::exit(1);
    }
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    fnCloseSocket();
  }
  server.join();
  close(lfd);
  return secs;
}

double SmallRawReceives(const std::vector<unsigned char>& file, const std::string& out_path,
                        int count) {
  uint16_t port = 0;
  const int lfd = bench::Listen(&port, 4);
  std::thread source([&] {
    for (int i = 0; i < count; ++i) {
      const int fd = accept(lfd, nullptr, nullptr);
      bench::WriteAll(fd, file.data(), file.size());
      close(fd);
    }
  });
  std::vector<unsigned char> buf(64 * 1024);
  double secs = 0;
  for (int i = 0; i < count; ++i) {
    int fd = bench::Connect(port);
    auto t0 = Clock::now();
    FILE* out = std::fopen(out_path.c_str(), "wb");
    ssize_t r;
    while ((r = read(fd, buf.data(), buf.size())) > 0) {
      std::fwrite(buf.data(), 1, static_cast<size_t>(r), out);
    }
    std::fclose(out);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
  }
  source.join();
  close(lfd);
  return secs;
}

std::vector<unsigned char> MakeFile(const std::string& path, size_t bytes) {
  std::vector<unsigned char> data = bench::PseudoRandomBytes(bytes);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return data;
}

void MakeFileStreaming(const std::string& path, size_t bytes) {
  std::vector<unsigned char> chunk(1 << 20);
  uint32_t x = 12345;
  FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    for (auto& b : chunk) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 24);
    }
    std::fwrite(chunk.data(), 1, std::min(chunk.size(), bytes - done), f);
  }
  std::fclose(f);
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--resends") == 0) {
    return ResendBench(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000);
  }
  bool memory = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
  size_t mib = 256;
  if (memory && argc > 2) mib = std::strtoul(argv[2], nullptr, 10);
  if (!memory && argc > 1) mib = std::strtoul(argv[1], nullptr, 10);
  fs::path dir = (!memory && argc > 2) ? fs::path(argv[2]) : fs::temp_directory_path();
  dir /= "plinkard-transfer-bench-" + std::to_string(getpid());
  fs::create_directories(dir);
  const std::string src = (dir / "source.bin").string();
  const std::string dst = (dir / "received.bin").string();
  const size_t bytes = mib << 20;
  if (memory) {
    // Nothing of the file is held by the bench: what grows is the library.
    MakeFileStreaming(src, bytes);
    Upload(src);
    Download(nullptr, src, dst);
    std::printf("upload and download of %zu MiB: peak resident %ld KiB\n", mib, PeakRssKiB());

    fs::remove_all(dir);
    return 0;
  }

  const std::vector<unsigned char> data = MakeFile(src, bytes);
  const std::vector<unsigned char> stream = bench::PacketStream(data);
  const double mb = static_cast<double>(bytes) / 1e6;
  // Each figure is the best of five rounds, the anchors and the library
  // taking turns within each round: the machine may be busy, the best run
  // is the one least disturbed, and a disturbance that lasts hits both.
  // Every receiver writes a fresh file with no other writes pending, so
  // none pays for another's writeback.
  constexpr int kRounds = 5;
  double raw1m = 1e30, rawsf = 1e30, up = 1e30;
  double rawrecv = 1e30, rawrecv_wb = 1e30, down = 1e30;
  // The same transfers with a host's progress function registered.
  double up_followed = 1e30, down_followed = 1e30;
  bool same = true;
  for (int round = 0; round < kRounds; ++round) {
    raw1m = std::min(raw1m, RawSend(src, false));
    up = std::min(up, Upload(src));
    fnSetProgress(CountProgress);
    up_followed = std::min(up_followed, Upload(src));
    fs::remove(dst);
    sync();
    down_followed = std::min(down_followed, Download(&stream, src, dst));
    fnSetProgress(nullptr);
    rawsf = std::min(rawsf, RawSend(src, true));
    fs::remove(dir / "raw.bin");
    sync();
    rawrecv = std::min(rawrecv, RawReceive(data, dir, false));
    fs::remove(dst);
    sync();
    down = std::min(down, Download(&stream, src, dst));
    same = same && fs::file_size(dst) == bytes;
    fs::remove(dir / "raw.bin");
    sync();
    rawrecv_wb = std::min(rawrecv_wb, RawReceive(data, dir, true));
  }
  std::printf("file: %zu MiB, best of %d interleaved rounds\n", mib, kRounds);
  std::printf("raw send, 1 MiB writes             : %8.1f MB/s\n", mb / raw1m);
  std::printf("raw send, sendfile                 : %8.1f MB/s\n", mb / rawsf);
  std::printf("upload (fnSendFile)                : %8.1f MB/s  %.2fx raw 1 MiB, %.2fx sendfile\n",
              mb / up, raw1m / up, rawsf / up);
  std::printf("raw receive, flushed               : %8.1f MB/s\n", mb / rawrecv);
  std::printf("raw receive, flushed, writeback    : %8.1f MB/s\n", mb / rawrecv_wb);
  std::printf(
      "download (fnRecvFile)              : %8.1f MB/s  %.2fx flushed, %.2fx with writeback%s\n",
      mb / down, rawrecv / down, rawrecv_wb / down, same ? "" : "  (SIZE MISMATCH)");
  std::printf("upload, progress function          : %8.1f MB/s  %.3fx the upload without\n",
              mb / up_followed, up / up_followed);
  std::printf(
      "download, progress function        : %8.1f MB/s  %.3fx the download without (%ld "
      "calls)\n",
      mb / down_followed, down / down_followed, g_progress_calls.load());
  if (std::getenv("PLINKARD_BENCH_NO_SMALL") != nullptr) {
    fs::remove_all(dir);
    return same ? 0 : 1;
  }

  // Small files: 5 KiB, each download replacing the output of the last.
  auto best = [](auto run) {
    double t = run();
    for (int i = 0; i < 2; ++i) t = std::min(t, run());
    return t;
  };
  constexpr int kSmallCount = 2000;
  const std::vector<unsigned char> small(data.begin(), data.begin() + 5 * 1024);
  const std::vector<unsigned char> small_stream = bench::PacketStream(small);
  const std::string small_out = (dir / "small.bin").string();
  const double small_down =
      best([&] { return SmallDownloads(small_stream, small_out, kSmallCount); });
  const double small_raw = best([&] { return SmallRawReceives(small, small_out, kSmallCount); });
  std::printf("raw receive, %d x 5 KiB  : %8.1f us each\n", kSmallCount,
              small_raw / kSmallCount * 1e6);
  std::printf("download, %d x 5 KiB     : %8.1f us each  %.2fx raw receive\n", kSmallCount,
              small_down / kSmallCount * 1e6, small_raw / small_down);
  fs::remove_all(dir);
  return same ? 0 : 1;
}
