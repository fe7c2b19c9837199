// wine_peer: the native fast peer of the wine benchmark, so that the peer is
// never what limits the Windows side.
//
//   wine_peer FILE
//
// On 127.0.0.1:6600 it speaks the server side of one transfer per
// connection: after the login, an upload is taken in 64 KiB reads and
// confirmed, a download is served from a prebuilt packet stream of FILE in
// 64 KiB writes. On 127.0.0.1:6601 the raw anchor's connections: after "S"
// everything is read until the close, after "R" FILE's bytes are written in
// 64 KiB writes and the connection closed. Runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/connection.h"
#include "net/tokens.h"
#include "transfer/packet.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::perror("wine_peer: listen");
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

void Drain(int fd) {
  std::vector<unsigned char> buf(kChunk);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
}

void WriteChunked(int fd, const std::vector<unsigned char>& bytes) {
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    if (!WriteAll(fd, bytes.data() + off, std::min(kChunk, bytes.size() - off))) return;
  }
}

std::vector<unsigned char> PacketStream(const std::vector<unsigned char>& file) {
  std::vector<unsigned char> out;
  out.reserve((file.size() / plk::kBlockSize + 1) * plk::kPacketSizeBytes);
  uint32_t block = 1;
  size_t off = 0;
  unsigned char p[plk::kPacketSizeBytes];
  for (;;) {
    const size_t n = std::min(plk::kBlockSize, file.size() - off);
    std::memcpy(p + plk::kDataOffset, file.data() + off, n);
    plk::FinishPacket(p, block++, n);
    out.insert(out.end(), p, p + sizeof p);
    off += n;
    if (n < plk::kBlockSize) break;
  }
  return out;
}

void Upload(int fd) {
  unsigned char t[8];
  unsigned char stamp[plk::kPutRequestSize - 8];
  if (!ReadExact(fd, stamp, sizeof stamp)) return;
  plk::PutToken(t, plk::Token::kServerReady);
  WriteAll(fd, t, 8);
  std::vector<unsigned char> buf(kChunk);
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) return;
    have += static_cast<size_t>(r);
    const size_t whole = have / plk::kPacketSizeBytes * plk::kPacketSizeBytes;
    bool last = false;
    for (size_t off = 0; off < whole; off += plk::kPacketSizeBytes) {
      if (plk::IsToken(buf.data() + off, plk::Token::kLast)) last = true;
    }
    std::memmove(buf.data(), buf.data() + whole, have - whole);
    have -= whole;
    if (last) break;
  }
  plk::PutToken(t, plk::Token::kComplete);
  WriteAll(fd, t, 8);
}

void Protocol(int fd, const std::vector<unsigned char>& stream) {
  unsigned char t[8];
  unsigned char login[plk::kLoginRequestSize];
  if (!ReadExact(fd, login, sizeof login)) return;
  plk::PutToken(t, plk::Token::kLoginAccepted);
  WriteAll(fd, t, 8);
  if (!ReadExact(fd, t, 8)) return;
  if (plk::IsToken(t, plk::Token::kPut)) {
    Upload(fd);
  } else if (plk::IsToken(t, plk::Token::kGet)) {
    // The request has no terminator; the host sends it in one piece.
    unsigned char name[plk::kPacketSizeBytes];
    if (read(fd, name, sizeof name) <= 0) return;
    WriteChunked(fd, stream);
    ReadExact(fd, t, 8);
  }
}

void Raw(int fd, const std::vector<unsigned char>& file) {
  unsigned char what = 0;
  if (!ReadExact(fd, &what, 1)) return;
  if (what == 'R') {
    WriteChunked(fd, file);
    shutdown(fd, SHUT_WR);  // the end of the data: the host closes then
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_peer FILE\n");
    return 2;
  }
  std::vector<unsigned char> file;
  {
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      file.insert(file.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    std::fclose(f);
  }
  const std::vector<unsigned char> stream = PacketStream(file);
  int listeners[2] = {Listen(6600), Listen(6601)};
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd p[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int fd = accept(listeners[i], nullptr, nullptr);
      if (fd < 0) continue;
      if (i == 0) {
        Protocol(fd, stream);
      } else {
        Raw(fd, file);
      }
      Drain(fd);
      close(fd);
    }
  }
}
