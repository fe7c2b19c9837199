// Stream sockets. Every error number this interface reports uses the Windows
// Sockets numbering (10035 would block, 10054 reset, 10061 refused, ...), on
// both backends; the POSIX backend maps errno in one table (sockets.cpp).
//
// Calls that can fail return -1 (or kInvalidSocket, or SocketWait::kFailed)
// and leave the number for LastSocketError(); the start-up and the name
// lookup return their number directly, as the socket library does.
#pragma once

#include <cstdint>

#include "platform/owner.h"

namespace plk::platform {

// The Windows Sockets numbers that callers test for or hand on, by name, on
// both backends.
namespace wsa {
inline constexpr int kInterrupted = 10004;   // WSAEINTR
inline constexpr int kWouldBlock = 10035;    // WSAEWOULDBLOCK
inline constexpr int kNotASocket = 10038;    // WSAENOTSOCK
inline constexpr int kReset = 10054;         // WSAECONNRESET
inline constexpr int kNotConnected = 10057;  // WSAENOTCONN
inline constexpr int kTimedOut = 10060;      // WSAETIMEDOUT
inline constexpr int kHostNotFound = 11001;  // WSAHOST_NOT_FOUND
inline constexpr int kTryAgain = 11002;      // WSATRY_AGAIN
}  // namespace wsa

// Wide enough for a Windows SOCKET (UINT_PTR) and a POSIX descriptor.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// The socket library's last error number for the calling thread
// (WSAGetLastError; errno mapped on POSIX).
int LastSocketError();

// Sets the calling thread's last socket error (WSASetLastError; the matching
// errno on POSIX), so a caller can hand a number on unchanged.
void SetLastSocketError(int winsock_number);

// Maps a C library errno value to its Windows Sockets number; a value with no
// counterpart comes back unchanged. The identity on Windows, where Winsock
// reports its own numbers.
int SocketErrorFromErrno(int errno_value);

// Starts the socket library (WSAStartup asking for version 2.0). Returns 0,
// or the start's own result. POSIX has nothing to start: 0.
int StartSockets();

// An IPv4 stream socket that a child process does not inherit, in blocking
// mode. kInvalidSocket on failure.
SocketHandle CreateStreamSocket();

// The FIONBIO switch: non-blocking when blocking is false. 0 or -1.
int SetSocketBlocking(SocketHandle s, bool blocking);

// TCP_NODELAY: a small write goes out at once instead of waiting for the
// peer to acknowledge what is still on the way. The protocol's short
// messages (resend requests, confirmations) are each followed by a wait for
// the other side, which delayed acknowledgements would otherwise stretch by
// tens of milliseconds. No byte on the wire changes. 0 or -1.
int SetNoDelay(SocketHandle s);

// Whether TCP_NODELAY is on: 1, 0, or -1 when the query failed.
int NoDelay(SocketHandle s);

// Resolves a host name or a dotted address to its first IPv4 address, in
// network byte order. Returns 0, or the lookup's Windows Sockets number:
// 11001 no such host, 11002 try again, 11003 non-recoverable, 11004 no
// address record (gethostbyname on Windows, getaddrinfo for AF_INET on
// POSIX). Never asks the name service for a name that starts with ".".
int LookupIPv4(const char* name, std::uint32_t* address);

// inet_addr: the dotted address in network byte order, 0xFFFFFFFF
// (INADDR_NONE) when the text is not one.
std::uint32_t ParseDottedIPv4(const char* text);

// Starts a connect to address:port (address in network byte order, port in
// host order). 0 when connected at once; -1 otherwise, and a non-blocking
// connect under way reports 10035 (EINPROGRESS on POSIX is mapped to it).
int ConnectIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port);

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits up to timeout_ms for the socket to become readable (data, the peer's
// close or a reset: the next receive will not wait). kFailed leaves the
// number for LastSocketError(). A wait interrupted by a signal goes on for
// the rest of its time on POSIX (select on Windows, poll on POSIX).
SocketWait WaitReadable(SocketHandle s, int timeout_ms);

// Waits up to timeout_ms for the socket to become writable or to report an
// error (the exception set on Windows, POLLERR/POLLHUP on POSIX): after a
// non-blocking connect, kReady means the outcome is known and
// PendingSocketError tells it.
SocketWait WaitWritableOrError(SocketHandle s, int timeout_ms);

// SO_ERROR: stores the socket's pending error number (0 for none) into
// *number and clears it. 0, or -1 when the query itself failed.
int PendingSocketError(SocketHandle s, int* number);

// Hands up to length bytes to the socket: the count taken, or -1. Windows
// sends with MSG_DONTROUTE; POSIX with MSG_NOSIGNAL (a closed connection
// never raises SIGPIPE in the host) and without MSG_DONTROUTE, which Linux
// honours and which would refuse every server behind a router.
int SendSome(SocketHandle s, const unsigned char* data, int length);

// Receives up to length bytes: the count, 0 when the peer closed, or -1.
int RecvBytes(SocketHandle s, unsigned char* buffer, int length);

// How many of the bytes handed to the socket its peer has not yet
// acknowledged (SIOCOUTQ on Linux): 0 when all have arrived. -1 where the
// platform cannot tell (Windows, or the query failed).
int UnsentBytes(SocketHandle s);

// Shuts the sending side down (SD_SEND). 0 or -1.
int ShutdownSend(SocketHandle s);

// Shuts both sides down (SD_BOTH; SHUT_RDWR): every wait on the socket ends
// and every further receive or send on it fails. Safe in a POSIX signal
// handler and from another thread. 0 or -1.
int ShutdownBoth(SocketHandle s);

// Closes the socket (closesocket; close on POSIX). 0 or -1. On POSIX the
// descriptor is gone after close even when a signal interrupted it, so an
// interruption counts as success there: a repeat could close another file
// of the host that took the number meanwhile.
int CloseSocket(SocketHandle s);

struct SocketTraits {
  using Handle = SocketHandle;
  static constexpr SocketHandle kEmpty = kInvalidSocket;
  static bool Valid(SocketHandle s) { return s != kInvalidSocket; }
  static void Free(SocketHandle s) { CloseSocket(s); }
};

// Owns a socket: every way out of a scope closes it. Move assignment closes
// what the target held.
class Socket : public Owner<SocketTraits> {
 public:
  using Owner::Owner;
};

// The listening side. The library itself never listens: the tests' loopback
// server uses these.

// A socket bound to the dotted address and port (0: any free port) and
// listening with the given backlog; a local address still in TIME_WAIT from
// an earlier run may be bound again (SO_REUSEADDR; two listeners still cannot
// share an address). kInvalidSocket on failure.
SocketHandle ListenIPv4(const char* dotted_address, std::uint16_t port, int backlog);

// Takes the next connection from a listener. kInvalidSocket on failure.
SocketHandle AcceptConnection(SocketHandle listener);

// The local port the socket is bound to (host order), or -1.
int LocalPort(SocketHandle s);

// SO_LINGER on with time 0: the next close resets the connection instead of
// closing it in order. 0 or -1.
int SetResetOnClose(SocketHandle s);

// A test seam: makes the next call of one of these fail with the given
// Windows Sockets number without reaching the socket library (the start-up
// and the lookup return it; the others fail with it as their last error).
// Faults that the system cannot be made to produce on loopback are reached
// this way. Nothing exported arms it, and only the test build has it
// (platform/fault_points.h). A fault is the arming thread's own:
// a test's loopback server runs the same socket calls on threads of its
// own and must never take it first.
enum class SocketCall : int {
  kStartup,
  kCreate,
  kSetBlocking,
  kLookup,
  kWaitReadable,
  kWaitWritable,
  kSend,
  kRecv,
  kClose,
  kCount
};
#if defined(PLINKARD_TEST_SEAMS)
void FailNextSocketCall(SocketCall call, int winsock_number);
void ClearSocketFaults();
#endif

}  // namespace plk::platform
