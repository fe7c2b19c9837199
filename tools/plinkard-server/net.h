// The server's sockets: a listener and one buffered, non-blocking connection
// per client. Every wait is bounded and also ends when the server's stop
// descriptor becomes readable, so a silent or slow client never holds a
// thread past its time-out or past a shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "plinkard-server/tls.h"

namespace plk::server {

enum class Io {
  kOk,
  kTimedOut,  // the wait passed without progress
  kClosed,    // the client closed its side
  kStopped,   // the server is shutting down
  kFailed,    // the socket reported an error (errno is set)
};

const char* IoName(Io r);

// A listening socket on the address and port (0: any free port),
// non-blocking and not inherited by children: host is a dotted IPv4
// address, an IPv6 one without brackets ("::" takes IPv4 clients as well,
// unless the system is set otherwise) or a host name, which is looked up
// and the first of its addresses that can be bound is taken. -1 with
// *error set on failure.
int ListenTcp(const char* host, std::uint16_t port, int backlog, std::string* error);

// The local port of a bound socket, or -1.
int BoundPort(int fd);
// The local address of a bound socket as AcceptClient writes a peer's.
std::string BoundAddress(int fd);

// Takes one waiting connection, non-blocking, not inherited, its small
// writes sent at once (TCP_NODELAY); its peer as "a.b.c.d:port" (also for
// an IPv4 client of an IPv6 socket) or "[v6]:port" in *peer.
// -1 with errno set (EAGAIN: none is waiting).
int AcceptClient(int listener, std::string* peer);

// A client's address without its port ("a.b.c.d" of "a.b.c.d:port",
// "[v6]" of "[v6]:port"): what
// wrong logins and connections per address are counted by.
std::string AddressOf(const std::string& peer);

// Whether the peer of a connected socket has closed or reset it, seen
// without waiting and without taking any byte it sent.
bool PeerClosed(int fd);

// For a connection the accept loop answers itself: sends the bytes without
// waiting, then ends the sending side. false (errno set) when they did not
// all go at once, which a fresh connection's empty buffer never refuses.
bool SendAndShutdown(int fd, const unsigned char* data, std::size_t n);

// Ends the sending side of a connection (after a TLS session's last record).
void ShutdownSending(int fd);

// Reads and drops what the peer sent, without waiting: true once the peer
// has closed the connection or it failed.
bool DrainUntilClosed(int fd);

// Waits up to ms for any of the descriptors to become readable (ms < 0: no
// limit). Returns the index of the first readable one, -1 on time-out or
// failure.
int WaitAnyReadable(const int* fds, int count, int ms);

// One client connection. Reads go through a small buffer so that a message
// whose length is only known from what follows can be looked at before it
// is taken.
class Connection {
 public:
  // Takes fd over: the connection closes it.
  Connection(int fd, int stop_fd, int idle_ms);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes without the lingering of Close().
  ~Connection();

  // Puts the connection under TLS: the handshake, within ms. Every byte
  // after it goes through the session. false with the reason in *why; the
  // connection is then only good for Close().
  bool StartTls(const TlsServer& server, int ms, std::string* why);
  // The session, once StartTls succeeded; nullptr on a plain connection.
  const TlsStream* Tls() const { return tls_.get(); }

  // Makes at least n bytes (n <= kBufferSize) available; each wait for more
  // ends after the idle time-out without a new byte.
  Io Need(std::size_t n);
  // The same, but the whole of it within ms.
  Io NeedWithin(std::size_t n, int ms);
  // As Need, but never past the deadline (platform::MonotonicMilliseconds):
  // kTimedOut also once that has passed.
  Io NeedBy(std::size_t n, long long deadline);
  // Takes in what has already arrived, without waiting.
  Io Poll();

  std::size_t Buffered() const { return end_ - begin_; }
  const unsigned char* Data() const { return buffer_ + begin_; }
  void Consume(std::size_t n) { begin_ += n < Buffered() ? n : Buffered(); }

  // Sends every byte; each wait for room ends after the idle time-out.
  Io Send(const unsigned char* data, std::size_t n);

  // An orderly end: no more sending, then what the client still sends is
  // read and dropped for up to linger_ms (so that our last words are not
  // lost to a reset), then the socket is closed.
  void Close(int linger_ms);
  // Hands the socket and its TLS session (null on a plain connection) over
  // to whoever ends the connection later; the object is then closed.
  void Release(platform::FileDescriptor* fd, std::unique_ptr<TlsStream>* tls);

  static constexpr std::size_t kBufferSize = 4096;

 private:
  Io Fill(int ms);
  // recv and send with MSG_DONTWAIT, through the TLS session when there is
  // one: the count, 0 for the client's close, -1 with errno.
  ssize_t RecvSome(unsigned char* buffer, std::size_t n);
  ssize_t SendSome(const unsigned char* data, std::size_t n);

  platform::FileDescriptor fd_;
  std::unique_ptr<TlsStream> tls_;
  int stop_fd_;
  int idle_ms_;
  unsigned char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace plk::server
