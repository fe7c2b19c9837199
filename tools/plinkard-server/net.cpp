// POSIX sockets for the server; nothing else in the server includes a
// socket header.
#include "plinkard-server/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace plk::server {
namespace {

// Waits for fd to be ready for events or for the stop descriptor.
Io WaitFor(int fd, short events, int stop_fd, int ms) {
  // A negative stop_fd means there is nothing to stop for, so only the first entry is polled.
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const int n = stop_fd >= 0 ? 2 : 1;
  const long long deadline = platform::MonotonicMilliseconds() + ms;
  for (;;) {
    const int r = ::poll(p, n, ms);
    if (r < 0 && errno == EINTR) {
      // A signal must not restart the full wait: with ms 5000 and an interruption after 1200 ms,
      // the next poll gets 3800. Past the deadline it gets 0, which still checks once.
      ms = static_cast<int>(std::max(0LL, deadline - platform::MonotonicMilliseconds()));
      continue;
    }
    if (r < 0) return Io::kFailed;
    // Tested before the result for fd, so a stop wins even when fd is ready too.
    if (n == 2 && (p[1].revents & POLLIN)) return Io::kStopped;
    if (r == 0) return Io::kTimedOut;
    // An error or hang-up on fd also ends here. The caller's next recv or send then reports it.
    return Io::kOk;
  }
}

}  // namespace

const char* IoName(Io r) {
  switch (r) {
    case Io::kOk:
      return "ok";
    case Io::kTimedOut:
      return "idle time-out";
    case Io::kClosed:
      return "client closed the connection";
    case Io::kStopped:
      return "server stopping";
    case Io::kFailed:
      return "connection failed";
  }
  return "?";
}

namespace {

// "a.b.c.d:port", or "[v6]:port"; an IPv4 address that came through an
// IPv6 socket is written as the IPv4 one, so that a client is counted and
// logged alike either way.
std::string Describe(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  // A mapped address holds the IPv4 one in the last four of its sixteen bytes, hence the offset 12
  // below.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  // The brackets keep the address's own colons apart from the one before the port, and AddressOf
  // cuts at that last one.
  std::string out(1, '[');
  out.append(text).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  return out;
}

}  // namespace

// Returns a listening, non-blocking descriptor that the caller owns, or -1 with *error set. host
// must not be null, since it is copied into a string.
int ListenTcp(const char* host, std::uint16_t port, int backlog, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  std::string shown(host);
  // Brackets are for the messages only; getaddrinfo gets host as it was given.
  if (shown.find(':') != std::string::npos) shown.insert(0, 1, '[').push_back(']');
  if (const int r = ::getaddrinfo(host, service.c_str(), &hints, &found); r != 0) {
    *error = "cannot listen on " + shown + ":" + service + ": " + ::gai_strerror(r);
    return -1;
  }
  // The first of the name's addresses that can be bound.
  int err = EADDRNOTAVAIL;
  platform::FileDescriptor fd;
  // Stops at the first address that both binds and listens. If none does, err holds the reason of
  // the last one tried.
  for (const addrinfo* ai = found; ai != nullptr && !fd.Valid(); ai = ai->ai_next) {
    fd.Reset(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      err = errno;
      continue;
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), backlog) != 0) {
      // Saved before Reset, because closing the descriptor may change errno.
      err = errno;
      fd.Reset();
    }
  }
  ::freeaddrinfo(found);
  if (!fd.Valid()) {
    *error = "cannot listen on " + shown + ":" + service + ": " + std::strerror(err);
    return -1;
  }
  return fd.Release();
}

// The port really in use, which matters after a bind to port 0, where the kernel picks one. -1
// when the socket cannot be asked.
int BoundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

std::string BoundAddress(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  return Describe(a);
}

// On failure returns -1 with accept4's errno and leaves *peer alone. The listener is non-blocking,
// so a client that has gone again before the call does not hang it.
int AcceptClient(int listener, std::string* peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int fd =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Resend requests, refusals and confirmations are short and each waits
  // for the client's answer: none may wait for an acknowledgement first.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *peer = Describe(a);
  return fd;
}

// "a.b.c.d:5000" gives "a.b.c.d". A text without a colon, such as "?", comes back whole.
std::string AddressOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  unsigned char byte;
  // MSG_PEEK leaves the byte for the real reader. While unread data is queued the peer counts as
  // open, even if it has already finished sending.
  const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One attempt that never waits: all n bytes go out and the sending side is shut, or it returns
// false with errno set and the side stays open. After a short send, part of the data is already on
// its way.
bool SendAndShutdown(int fd, const unsigned char* data, std::size_t n) {
  const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(n)) {
    if (sent >= 0) errno = EAGAIN;
    return false;
  }
  ::shutdown(fd, SHUT_WR);
  return true;
}

void ShutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

// Discards whatever has arrived without waiting. True once the peer has closed or the connection
// failed, false when there is merely nothing more to read yet.
bool DrainUntilClosed(int fd) {
  unsigned char sink[1024];
  for (;;) {
    const ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Returns the lowest index with an event, errors and hang-ups included, or -1 on a time-out or a
// failed poll, a signal among them. At most the first 64 descriptors are watched.
int WaitAnyReadable(const int* fds, int count, int ms) {
  pollfd p[64];
  if (count > 64) count = 64;
  for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
  const int r = ::poll(p, static_cast<nfds_t>(count), ms);
  if (r <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (p[i].revents != 0) return i;
  }
  return -1;
}

Connection::Connection(int fd, int stop_fd, int idle_ms)
    : fd_(fd), stop_fd_(stop_fd), idle_ms_(idle_ms) {}

Connection::~Connection() = default;

// Call it before anything is read through this object: the handshake reads from the socket and
// would miss bytes already in buffer_.
bool Connection::StartTls(const TlsServer& server, int ms, std::string* why) {
  tls_ = TlsStream::Accept(server, fd_.Get(), stop_fd_, ms, why);
  return tls_ != nullptr;
}

// Fill relies on recv's convention on both paths: a positive count, 0 for closed, negative with
// errno set.
ssize_t Connection::RecvSome(unsigned char* buffer, std::size_t n) {
  if (tls_) return tls_->Recv(buffer, n);
  return ::recv(fd_.Get(), buffer, n, MSG_DONTWAIT);
}

ssize_t Connection::SendSome(const unsigned char* data, std::size_t n) {
  if (tls_) return tls_->Send(data, n);
  return ::send(fd_.Get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Adds the bytes of one successful read. Unread bytes move to the front first, so pointers into
// buffer_ do not survive a call.
Io Connection::Fill(int ms) {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kBufferSize) return Io::kOk;
  const long long deadline = platform::MonotonicMilliseconds() + ms;
  for (;;) {
    // Reads before waiting, because a TLS stream may hold decrypted bytes while the socket itself
    // has nothing to read. It also lets ms 0 make one attempt.
    const ssize_t r = RecvSome(buffer_ + end_, kBufferSize - end_);
    if (r > 0) {
      end_ += static_cast<std::size_t>(r);
      return Io::kOk;
    }
    if (r == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kFailed;
    const long long left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) return Io::kTimedOut;
    const Io w = WaitFor(fd_.Get(), POLLIN, stop_fd_, static_cast<int>(left));
    if (w != Io::kOk) return w;
  }
}

// The idle time starts anew with each arrival. n must not exceed kBufferSize: Fill returns kOk on
// a full buffer without adding anything, so the loop would not end.
Io Connection::Need(std::size_t n) {
  while (Buffered() < n) {
    const Io r = Fill(idle_ms_);
    if (r != Io::kOk) return r;
  }
  return Io::kOk;
}

// Here ms bounds the whole wait, however the bytes trickle in. Bytes already buffered satisfy it
// even with ms 0.
Io Connection::NeedWithin(std::size_t n, int ms) {
  const long long deadline = platform::MonotonicMilliseconds() + ms;
  while (Buffered() < n) {
    const long long left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) return Io::kTimedOut;
    const Io r = Fill(static_cast<int>(left));
    if (r != Io::kOk) return r;
  }
  return Io::kOk;
}

Io Connection::NeedBy(std::size_t n, long long deadline) {
  while (Buffered() < n) {
    const long long left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) return Io::kTimedOut;
    // Both limits hold: with an idle time of 30000 ms, 50000 left waits at most 30000 and 12000
    // left at most 12000.
    const Io r = Fill(left < idle_ms_ ? static_cast<int>(left) : idle_ms_);
    if (r != Io::kOk) return r;
  }
  return Io::kOk;
}

Io Connection::Poll() {
  const Io r = Fill(0);
  // Nothing having arrived is no failure here; a closed or failed connection is still reported.
  return r == Io::kTimedOut ? Io::kOk : r;
}

// kOk means the bytes were handed over for sending, not that the client has them. The idle time
// applies to each wait, not to the whole transfer.
Io Connection::Send(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = SendSome(data, n);
    if (r > 0) {
      data += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::kFailed;
    const Io w = WaitFor(fd_.Get(), POLLOUT, stop_fd_, idle_ms_);
    if (w != Io::kOk) return w;
  }
  return Io::kOk;
}

// Hands socket and TLS state to the caller, after which Close does nothing. Bytes still in buffer_
// are not passed on.
void Connection::Release(platform::FileDescriptor* fd, std::unique_ptr<TlsStream>* tls) {
  *tls = std::move(tls_);
  fd->Reset(fd_.Release());
}

// Closing a socket with unread input makes TCP reset the connection, which can cost the client the
// last bytes sent. So the sending side is shut first and input is discarded until the client
// closes, linger_ms runs out or the server stops.
void Connection::Close(int linger_ms) {
  if (!fd_.Valid()) return;
  if (tls_) tls_->Shutdown();
  ::shutdown(fd_.Get(), SHUT_WR);
  const long long deadline = platform::MonotonicMilliseconds() + linger_ms;
  for (;;) {
    const long long left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) break;
    if (WaitFor(fd_.Get(), POLLIN, stop_fd_, static_cast<int>(left)) != Io::kOk) break;
    unsigned char sink[1024];
    // Read straight from the socket even under TLS, since the content is thrown away.
    const ssize_t r = ::recv(fd_.Get(), sink, sizeof sink, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  fd_.Reset();
}

}  // namespace plk::server
