/*
 * Plays the server's half of a conversation over blocking loopback sockets, so a benchmark can
 * time the library against a peer that does almost no work. ServeSession drives it: AcceptLogin
 * must come first, then the next token picks TakeUpload or ServeDownload, both of which expect
 * that token to be consumed already. PacketStream and PseudoRandomBytes prepare the data
 * beforehand, outside the conversation. Socket setup failures end the process, while a failed read
 * or write returns false up the chain and leaves closing the descriptor to the caller.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/connection.h"
#include "transfer/packet.h"

namespace plk::bench {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int Listen(std::uint16_t* port, int backlog, const char* what) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    std::perror(what);
    std::exit(1);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port during bind, so the real number has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool ReadExact(int fd, unsigned char* p, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default kill the whole benchmark.
    const ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteChunked(int fd, std::span<const unsigned char> bytes) {
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    if (!WriteAll(fd, bytes.data() + off, std::min(kChunk, bytes.size() - off))) return false;
  }
  return true;
}

bool SendToken(int fd, Token token) {
  unsigned char b[kTokenSize];
  PutToken(b, token);
  return WriteAll(fd, b, sizeof b);
}

void Drain(int fd) {
  unsigned char buf[kChunk];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

std::vector<unsigned char> PacketStream(std::span<const unsigned char> file) {
  std::vector<unsigned char> out;
  out.reserve((file.size() / kBlockSize + 1) * kPacketSizeBytes);
  std::uint32_t block = 1;
  std::size_t off = 0;
  unsigned char p[kPacketSizeBytes];
  for (;;) {
    const std::size_t n = std::min(kBlockSize, file.size() - off);
    std::memcpy(p + kDataOffset, file.data() + off, n);
    FinishPacket(p, block++, n);
    out.insert(out.end(), p, p + sizeof p);
    off += n;
    // Only a short block ends the stream, so a file of exactly 2 * kBlockSize bytes yields three
    // packets, the last with n = 0. The reserve above counts that extra packet too.
    if (n < kBlockSize) break;
  }
  return out;
}

std::vector<unsigned char> PseudoRandomBytes(std::size_t bytes, std::uint32_t seed) {
  std::vector<unsigned char> data(bytes);
  std::uint32_t x = seed;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // Seed 1 gives x = 1103527590 and a first byte of 65.
    b = static_cast<unsigned char>(x >> 24);
  }
  return data;
}

bool AcceptLogin(int fd) {
  unsigned char request[kLoginRequestSize];
  if (!ReadExact(fd, request, sizeof request)) return false;
  if (!IsToken(request, Token::kLoginRequest)) return false;
  return SendToken(fd, Token::kLoginAccepted);
}

bool TakeUpload(int fd) {
  // ServeSession has already read the token, so only the remainder of the request is still on the
  // socket.
  unsigned char stamp[kPutRequestSize - kTokenSize];
  if (!ReadExact(fd, stamp, sizeof stamp)) return false;
  if (!SendToken(fd, Token::kServerReady)) return false;
  unsigned char buf[kChunk];
  std::size_t have = 0;
  for (bool last = false; !last;) {
    const ssize_t r = read(fd, buf + have, sizeof buf - have);
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
    // Reads ignore packet boundaries, so only whole packets are examined. With two packets and 5
    // bytes in buf, whole covers the two and the 5 bytes move to the front, where the next read
    // continues them.
    const std::size_t whole = have / kPacketSizeBytes * kPacketSizeBytes;
    for (std::size_t off = 0; off < whole; off += kPacketSizeBytes) {
      if (IsToken(buf + off, Token::kLast)) last = true;
    }
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  return SendToken(fd, Token::kComplete);
}

bool ServeDownload(int fd, std::span<const unsigned char> stream, std::size_t name_length) {
  unsigned char name[kPacketSizeBytes];
  // A single read is enough only if the name arrives in one piece; a known length is read exactly,
  // and one larger than the buffer is refused.
  if (name_length == kNameInOnePiece) {
    if (read(fd, name, sizeof name) <= 0) return false;
  } else if (name_length > sizeof name || !ReadExact(fd, name, name_length)) {
    return false;
  }
  if (!WriteChunked(fd, stream)) return false;
  unsigned char confirmation[kTokenSize];
  return ReadExact(fd, confirmation, sizeof confirmation);
}

bool ServeSession(int fd, std::span<const unsigned char> stream, std::size_t name_length) {
  if (!AcceptLogin(fd)) return false;
  unsigned char token[kTokenSize];
  if (!ReadExact(fd, token, sizeof token)) return false;
  if (IsToken(token, Token::kPut)) return TakeUpload(fd);
  if (IsToken(token, Token::kGet)) return ServeDownload(fd, stream, name_length);
  return false;
}

}  // namespace plk::bench
