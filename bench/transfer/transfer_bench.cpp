// transfer_bench: upload and download of one file over loopback through the
// library, against raw TCP carrying the same bytes in the same run.
//
//   transfer_bench [SIZE_MIB] [DIR]     throughput table (default 256 MiB)
//   transfer_bench --memory SIZE_MIB    one upload and one download, then the
//                                       peak resident size (for memory growth)
//
// The servers are minimal: a sink that logs in, takes packets and confirms,
// and a source that serves a prebuilt stream of packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "plinkard.h"
#include "transfer/packet.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

bool ReadExact(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void Login(int fd) {
  unsigned char req[33];
  ReadExact(fd, req, sizeof req);
  unsigned char ok[8];
  plk::PutToken(ok, plk::Token::kLoginAccepted);
  WriteAll(fd, ok, 8);
}

// Upload sink: takes packets in large reads until LASTXX, then confirms.
void SinkServer(int lfd) {
  int fd = accept(lfd, nullptr, nullptr);
  Login(fd);
  unsigned char req[18];
  ReadExact(fd, req, sizeof req);
  unsigned char t[8];
  plk::PutToken(t, plk::Token::kServerReady);
  WriteAll(fd, t, 8);
  std::vector<unsigned char> buf(64 * 1024);
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    size_t whole = have / plk::kPacketSizeBytes * plk::kPacketSizeBytes;
    bool last = false;
    for (size_t off = 0; off < whole; off += plk::kPacketSizeBytes) {
      if (plk::IsToken(buf.data() + off, plk::Token::kLast)) last = true;
    }
    std::memmove(buf.data(), buf.data() + whole, have - whole);
    have -= whole;
    if (last) {
      plk::PutToken(t, plk::Token::kComplete);
      WriteAll(fd, t, 8);
      break;
    }
  }
  unsigned char drain[64];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  close(fd);
}

// Download source: serves the file's packets in 64 KiB writes, then reads
// the confirmation.
void SourceServer(int lfd, const std::string& path, size_t name_len) {
  int fd = accept(lfd, nullptr, nullptr);
  Login(fd);
  std::vector<unsigned char> req(8 + name_len);
  ReadExact(fd, req.data(), req.size());
  FILE* in = std::fopen(path.c_str(), "rb");
  std::vector<unsigned char> out(64 * plk::kPacketSizeBytes);
  std::vector<unsigned char> data(64 * plk::kBlockSize);
  uint32_t block = 1;
  bool done = false;
  while (!done) {
    size_t n = std::fread(data.data(), 1, data.size(), in);
    size_t packets = 0;
    size_t full = n / plk::kBlockSize;
    for (size_t i = 0; i < full; ++i, ++packets) {
      unsigned char* p = out.data() + packets * plk::kPacketSizeBytes;
      std::memcpy(p + plk::kDataOffset, data.data() + i * plk::kBlockSize, plk::kBlockSize);
      plk::FinishPacket(p, block++, plk::kBlockSize);
    }
    if (n < data.size()) {
      unsigned char* p = out.data() + packets * plk::kPacketSizeBytes;
      size_t rest = n - full * plk::kBlockSize;
      std::memcpy(p + plk::kDataOffset, data.data() + full * plk::kBlockSize, rest);
      plk::FinishPacket(p, 0, rest);
      ++packets;
      done = true;
    }
    WriteAll(fd, out.data(), packets * plk::kPacketSizeBytes);
  }
  std::fclose(in);
  unsigned char t[8];
  ReadExact(fd, t, 8);
  unsigned char drain[64];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  close(fd);
}

// Raw reference: the file's bytes over TCP with writes of chunk bytes.
double RawSend(const std::string& path, size_t chunk) {
  uint16_t port;
  int lfd = Listen(&port);
  std::thread sink([&] {
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<unsigned char> buf(64 * 1024);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  });
  auto t0 = Clock::now();
  int fd = Connect(port);
  FILE* in = std::fopen(path.c_str(), "rb");
  std::vector<unsigned char> buf(chunk);
  size_t n;
  while ((n = std::fread(buf.data(), 1, chunk, in)) > 0) WriteAll(fd, buf.data(), n);
  std::fclose(in);
  shutdown(fd, SHUT_WR);
  sink.join();
  close(fd);
  close(lfd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RawReceive(const std::string& path, const std::string& out_path) {
  uint16_t port;
  int lfd = Listen(&port);
  std::thread source([&] {
    int fd = accept(lfd, nullptr, nullptr);
    FILE* in = std::fopen(path.c_str(), "rb");
    std::vector<unsigned char> buf(64 * 1024);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) WriteAll(fd, buf.data(), n);
    std::fclose(in);
    close(fd);
  });
  auto t0 = Clock::now();
  int fd = Connect(port);
  FILE* out = std::fopen(out_path.c_str(), "wb");
  std::vector<unsigned char> buf(64 * 1024);
  ssize_t r;
  while ((r = read(fd, buf.data(), buf.size())) > 0) {
    std::fwrite(buf.data(), 1, static_cast<size_t>(r), out);
  }
  std::fclose(out);
  source.join();
  close(fd);
  close(lfd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Upload(const std::string& path) {
  uint16_t port;
  int lfd = Listen(&port);
  std::thread server(SinkServer, lfd);
  auto t0 = Clock::now();
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) != 0) {
    std::fprintf(stderr, "login failed\n");
    std::exit(1);
  }
  int r = fnSendFile(path.c_str());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fnCloseSocket();
  server.join();
  close(lfd);
  if (r != 0) {
    std::fprintf(stderr, "upload failed: %d\n", r);
    std::exit(1);
  }
  return secs;
}

double Download(const std::string& path, const std::string& out_path) {
  uint16_t port;
  int lfd = Listen(&port);
  const std::string name = "BENCH";
  std::thread server(SourceServer, lfd, path, name.size());
  auto t0 = Clock::now();
  if (plk::ConnectAndLogin("bench", "bench", "127.0.0.1", port) != 0) {
    std::fprintf(stderr, "login failed\n");
    std::exit(1);
  }
  int r = fnRecvFile(name.c_str(), out_path.c_str());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fnCloseSocket();
  server.join();
  close(lfd);
  if (r != 0) {
    std::fprintf(stderr, "download failed: %d\n", r);
    std::exit(1);
  }
  return secs;
}

void MakeFile(const std::string& path, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<unsigned char> buf(1 << 20);
  uint32_t x = 12345;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }
  for (size_t done = 0; done < bytes; done += buf.size()) {
    std::fwrite(buf.data(), 1, std::min(buf.size(), bytes - done), f);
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
  MakeFile(src, bytes);

  if (memory) {
    Upload(src);
    Download(src, dst);
    std::printf("transfer of %zu MiB: peak resident %ld KiB\n", mib, PeakRssKiB());
    fs::remove_all(dir);
    return 0;
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  const double raw1k = RawSend(src, 1024);
  const double raw64k = RawSend(src, 64 * 1024);
  const double up = Upload(src);
  const double rawrecv = RawReceive(src, dst);
  const double down = Download(src, dst);
  const bool same = fs::file_size(dst) == bytes;
  std::printf("file: %zu MiB\n", mib);
  std::printf("raw send, 1024-byte writes : %8.1f MB/s\n", mb / raw1k);
  std::printf("raw send, 64 KiB writes    : %8.1f MB/s\n", mb / raw64k);
  std::printf("upload (fnSendFile)        : %8.1f MB/s  %.2fx raw 64 KiB, %.2fx raw 1024\n",
              mb / up, raw64k / up, raw1k / up);
  std::printf("raw receive into a file    : %8.1f MB/s\n", mb / rawrecv);
  std::printf("download (fnRecvFile)      : %8.1f MB/s  %.2fx raw receive%s\n", mb / down,
              rawrecv / down, same ? "" : "  (SIZE MISMATCH)");
  fs::remove_all(dir);
  return same ? 0 : 1;
}
