// BSD sockets behind the Winsock-shaped interface. Error numbers go through
// the one table below that maps errno to the Windows Sockets numbering.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/fault_points.h"

namespace plk::platform {
namespace {

// Gives BSD sockets the calling conventions of Windows Sockets: a handle or a count on success, an
// invalid handle or -1 on failure, and an error number fetched afterwards. errno is the only store
// for that last error, and LastSocketError translates it when asked, so it must be read before
// another call changes errno. Lookups differ: they return their error number directly. Several
// calls first ask for an armed test fault and then fail without touching the socket. A
// non-blocking connect goes through ConnectIPv4, WaitWritableOrError and PendingSocketError, which
// tells success from failure.
struct ErrnoMapping {
  int errno_value;
  int winsock;
};

// Every name of the status table that has a POSIX counterpart.
constexpr ErrnoMapping kErrnoToWinsock[] = {
    {EINTR, 10004},           {EACCES, 10013},       {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {ENFILE, 10024},          {EWOULDBLOCK, 10035},  {EAGAIN, 10035},
    {EINPROGRESS, 10035},     {EALREADY, 10037},     {ENOTSOCK, 10038},
    {EBADF, 10038},           {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {EPIPE, 10058},
    {ESHUTDOWN, 10058},       {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

// Maps a getaddrinfo result to the Windows Sockets lookup numbers
// (EAI_NONAME 11001, EAI_AGAIN 11002, EAI_FAIL 11003, EAI_NODATA 11004);
// EAI_SYSTEM maps the errno that came with it.
int SocketErrorFromLookup(int eai_value, int errno_value) {
  switch (eai_value) {
    case EAI_NONAME:
      return 11001;
    case EAI_AGAIN:
      return 11002;
    case EAI_FAIL:
      return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 11004;
#endif
    case EAI_SYSTEM:
      return SocketErrorFromErrno(errno_value);
    // Other lookup results, EAI_MEMORY among them, count as an unrecoverable failure.
    default:
      return 11003;
  }
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

// Fails the call with an armed test fault; true when one was armed.
bool Injected(SocketCall call) {
  int number = seam::SocketFault(call);
  if (number == 0) return false;
  SetLastSocketError(number);
  return true;
}

// poll for the given events, going on after a signal for the rest of the
// time, as a Windows select (which signals never interrupt) would.
SocketWait WaitFor(SocketHandle s, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so repeated signals cannot stretch the wait. A negative time-out counts as 0, a
  // single look.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{Fd(s), events, 0};
    // Time already past must become 0, since poll takes a negative time-out as forever.
    int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SocketWait::kFailed;
    }
    if (r == 0) return SocketWait::kTimedOut;
    // poll reports a descriptor that is not open through revents and not by failing, so errno is
    // set here; LastSocketError then gives 10038.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return SocketWait::kFailed;
    }
    return SocketWait::kReady;
  }
}

// The address is already in network byte order, as LookupIPv4 and ParseDottedIPv4 deliver it; the
// port comes in host order and is swapped here.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

}  // namespace

int LastSocketError() { return SocketErrorFromErrno(errno); }

// The first row with the number wins: 10013 becomes EACCES and not EPERM, but both map back to
// 10013. A number without a row, such as 11001, goes into errno as it is, and SocketErrorFromErrno
// hands it back unchanged.
void SetLastSocketError(int winsock_number) {
  for (const auto& m : kErrnoToWinsock) {
    if (m.winsock == winsock_number) {
      errno = m.errno_value;
      return;
    }
  }
  errno = winsock_number;
}

// Scanning a table copes with EAGAIN and EWOULDBLOCK being one value, as on Linux; as two case
// labels of a switch they would not compile.
int SocketErrorFromErrno(int errno_value) {
  for (const auto& m : kErrnoToWinsock) {
    if (m.errno_value == errno_value) return m.winsock;
  }
  return errno_value;
}

// POSIX sockets need no start-up call, so only a test fault makes this nonzero.
int StartSockets() { return seam::SocketFault(SocketCall::kStartup); }

SocketHandle CreateStreamSocket() {
  if (Injected(SocketCall::kCreate)) return kInvalidSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int SetSocketBlocking(SocketHandle s, bool blocking) {
  if (Injected(SocketCall::kSetBlocking)) return -1;
  // FIONBIO switches non-blocking mode on, the opposite sense of the parameter.
  int mode = blocking ? 0 : 1;
  return ::ioctl(Fd(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int SetNoDelay(SocketHandle s) {
  int one = 1;
  return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

int NoDelay(SocketHandle s) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return -1;
  return value != 0 ? 1 : 0;
}

// Returns 0 or a Windows Sockets number, without storing it as the last error; *address is written
// only on success.
int LookupIPv4(const char* name, std::uint32_t* address) {
  if (int number = seam::SocketFault(SocketCall::kLookup)) return number;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(name, nullptr, &hints, &found);
  if (r != 0) return SocketErrorFromLookup(r, errno);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in;
      std::memcpy(&in, a->ai_addr, sizeof in);
      *address = in.sin_addr.s_addr;
      return 0;
    }
  }
  // The name resolved, but to nothing usable as IPv4: reported as "no data".
  return 11004;
}

std::uint32_t ParseDottedIPv4(const char* text) { return ::inet_addr(text); }

// On a non-blocking socket the usual result is -1 with EINPROGRESS, which LastSocketError reports
// as 10035: the connect is under way, not failed.
int ConnectIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = MakeAddress(address, port);
  return ::connect(Fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

SocketWait WaitReadable(SocketHandle s, int timeout_ms) {
  if (Injected(SocketCall::kWaitReadable)) return SocketWait::kFailed;
  return WaitFor(s, POLLIN, timeout_ms);
}

SocketWait WaitWritableOrError(SocketHandle s, int timeout_ms) {
  if (Injected(SocketCall::kWaitWritable)) return SocketWait::kFailed;
  // POLLERR and POLLHUP are always reported; a failed connect shows as them.
  return WaitFor(s, POLLOUT, timeout_ms);
}

// The return value says whether the query worked, *number what it found. Reading SO_ERROR clears
// it, so a second call no longer sees the same error.
int PendingSocketError(SocketHandle s, int* number) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return -1;
  *number = value == 0 ? 0 : SocketErrorFromErrno(value);
  return 0;
}

// May take fewer bytes than asked; the caller sends the rest. With MSG_NOSIGNAL a vanished peer
// gives EPIPE (10058) instead of a signal that ends the process.
int SendSome(SocketHandle s, const unsigned char* data, int length) {
  if (Injected(SocketCall::kSend)) return -1;
  ssize_t n = ::send(Fd(s), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  const int r = n < 0 ? -1 : static_cast<int>(n);
  if (r > 0) {
    // The observer may change errno; the caller must find it as send left it.
    const int e = errno;
    seam::Observe(ObservedCall::kSend, nullptr, data, static_cast<std::size_t>(r), r);
    errno = e;
  }
  return r;
}

// 0 means the peer has finished sending, provided length was not 0.
int RecvBytes(SocketHandle s, unsigned char* buffer, int length) {
  if (Injected(SocketCall::kRecv)) return -1;
  ssize_t n = ::recv(Fd(s), buffer, static_cast<std::size_t>(length), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// On a Linux TCP socket the count includes bytes sent but not yet acknowledged. -1 means the count
// is not available.
int UnsentBytes(SocketHandle s) {
#if defined(SIOCOUTQ)
  int queued = 0;
  if (::ioctl(Fd(s), SIOCOUTQ, &queued) == 0 && queued >= 0) return queued;
#else
  (void)s;
#endif
  return -1;
}

int ShutdownSend(SocketHandle s) { return ::shutdown(Fd(s), SHUT_WR) == 0 ? 0 : -1; }

int ShutdownBoth(SocketHandle s) { return ::shutdown(Fd(s), SHUT_RDWR) == 0 ? 0 : -1; }

int CloseSocket(SocketHandle s) {
  if (Injected(SocketCall::kClose)) return -1;
  // Linux has released the descriptor even when close reports EINTR; closing again could hit one
  // that another thread has just opened.
  if (::close(Fd(s)) == 0 || errno == EINTR) return 0;
  return -1;
}

// With port 0 the system picks a free port, which LocalPort then tells.
SocketHandle ListenIPv4(const char* dotted_address, std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = MakeAddress(::inet_addr(dotted_address), port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0) {
    // close may overwrite errno, and the caller needs the reason bind or listen failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(fd);
}

SocketHandle AcceptConnection(SocketHandle listener) {
  int fd;
  do {
    // The close-on-exec flag is not inherited from the listener, so it is asked for on each
    // accepted socket.
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int LocalPort(SocketHandle s) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int SetResetOnClose(SocketHandle s) {
  // Lingering on with a time of 0: close drops unsent data and resets the connection, so the peer
  // sees ECONNRESET.
  linger l{1, 0};
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

}  // namespace plk::platform
