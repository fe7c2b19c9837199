// Winsock 2. Winsock reports its own numbers, which are the library's.
#include "platform/sockets.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstring>

#include "platform/fault_points.h"

namespace plk::platform {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Fails the call with an armed test fault; true when one was armed.
bool Injected(SocketCall call) {
  // Zero means no fault is armed. Otherwise the number becomes Winsock's last error, so a caller
  // that sees the failure reads it through LastSocketError as it would a real one.
  int number = seam::SocketFault(call);
  if (number == 0) return false;
  WSASetLastError(number);
  return true;
}

// setsockopt for an option value of any type: 0 or -1.
template <typename T>
int SetOption(SocketHandle s, int level, int name, const T& value) {
  // sizeof value follows the deduced type, so the caller must pass the exact type the option
  // expects, such as BOOL or linger.
  return setsockopt(Sock(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
             ? 0
             : -1;
}

// Splits milliseconds into whole seconds and microseconds: 2500 gives 2 s and 500000 us. A
// negative time-out becomes zero, which makes select poll once instead of waiting.
timeval MakeTimeout(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return tv;
}

// The port comes in host order and is swapped here. The address must already be in network order,
// as LookupIPv4 and ParseDottedIPv4 deliver it.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

}  // namespace

int LastSocketError() { return WSAGetLastError(); }

void SetLastSocketError(int winsock_number) { WSASetLastError(winsock_number); }

int SocketErrorFromErrno(int errno_value) { return errno_value; }

int StartSockets() {
  // The error is the return value itself, as with WSAStartup, so the fault number is returned
  // directly and not set as the last error.
  if (int number = seam::SocketFault(SocketCall::kStartup)) return number;
  WSADATA data;
  return WSAStartup(0x0002, &data);
}

SocketHandle CreateStreamSocket() {
  if (Injected(SocketCall::kCreate)) return kInvalidSocket;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // A gzip child started later must not inherit the connection. A layered
  // provider may refuse this; the socket still works.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

int SetSocketBlocking(SocketHandle s, bool blocking) {
  if (Injected(SocketCall::kSetBlocking)) return -1;
  // FIONBIO takes the opposite sense: nonzero turns non-blocking mode on.
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(Sock(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int SetNoDelay(SocketHandle s) {
  const BOOL one = TRUE;
  return SetOption(s, IPPROTO_TCP, TCP_NODELAY, one);
}

// Three answers: 1 when the option is on, 0 when it is off, -1 when the query fails.
int NoDelay(SocketHandle s) {
  BOOL value = FALSE;
  int len = sizeof value;
  if (getsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len) != 0) {
    return -1;
  }
  return value ? 1 : 0;
}

// Returns 0 or the error number itself, not -1. The address is written only on success.
int LookupIPv4(const char* name, std::uint32_t* address) {
  if (int number = seam::SocketFault(SocketCall::kLookup)) return number;
  hostent* host = gethostbyname(name);
  if (host == nullptr) return WSAGetLastError();
  if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr ||
      host->h_addr_list[0] == nullptr) {
    return WSANO_DATA;
  }
  // The hostent belongs to Winsock and a later lookup may overwrite it, so the first address is
  // copied out. The bytes stay in network order.
  std::memcpy(address, host->h_addr_list[0], 4);
  return 0;
}

std::uint32_t ParseDottedIPv4(const char* text) { return inet_addr(text); }

int ConnectIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = MakeAddress(address, port);
  // On a non-blocking socket -1 with WSAEWOULDBLOCK means the connect is under way:
  // WaitWritableOrError then waits for its end and PendingSocketError tells the outcome.
  return connect(Sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

SocketWait WaitReadable(SocketHandle s, int timeout_ms) {
  if (Injected(SocketCall::kWaitReadable)) return SocketWait::kFailed;
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(Sock(s), &read_set);
  timeval tv = MakeTimeout(timeout_ms);
  int r = select(0, &read_set, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return SocketWait::kFailed;
  // select leaves only ready sockets in the set, so after a time-out it is empty. A connection the
  // peer has closed also counts as readable.
  return FD_ISSET(Sock(s), &read_set) ? SocketWait::kReady : SocketWait::kTimedOut;
}

SocketWait WaitWritableOrError(SocketHandle s, int timeout_ms) {
  if (Injected(SocketCall::kWaitWritable)) return SocketWait::kFailed;
  // A refused non-blocking connect shows only in the exception set.
  fd_set write_set, error_set;
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  FD_SET(Sock(s), &write_set);
  FD_SET(Sock(s), &error_set);
  timeval tv = MakeTimeout(timeout_ms);
  int r = select(0, nullptr, &write_set, &error_set, &tv);
  if (r == SOCKET_ERROR) return SocketWait::kFailed;
  // Ready means the wait is over, not that the connect succeeded, since either set ends it.
  return FD_ISSET(Sock(s), &write_set) || FD_ISSET(Sock(s), &error_set) ? SocketWait::kReady
                                                                        : SocketWait::kTimedOut;
}

int PendingSocketError(SocketHandle s, int* number) {
  int value = 0;
  int len = sizeof value;
  // Reading SO_ERROR also clears it, so a second call may report 0.
  if (getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0) {
    return -1;
  }
  *number = value;
  return 0;
}

int SendSome(SocketHandle s, const unsigned char* data, int length) {
  if (Injected(SocketCall::kSend)) return -1;
  int n = send(Sock(s), reinterpret_cast<const char*>(data), length, MSG_DONTROUTE);
  if (n == SOCKET_ERROR) return -1;
  // n may be less than length; only the bytes Winsock took are reported to the observer. The last
  // error is restored in case the observer changes it.
  if (n > 0) {
    const int e = WSAGetLastError();
    seam::Observe(ObservedCall::kSend, nullptr, data, static_cast<std::size_t>(n), n);
    WSASetLastError(e);
  }
  return n;
}

int RecvBytes(SocketHandle s, unsigned char* buffer, int length) {
  if (Injected(SocketCall::kRecv)) return -1;
  int n = recv(Sock(s), reinterpret_cast<char*>(buffer), length, 0);
  // For a nonzero length, 0 means the peer has finished sending.
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock keeps no count of the bytes the peer has not acknowledged.
int UnsentBytes(SocketHandle) { return -1; }

// Only the sending side ends; data from the peer can still be received.
int ShutdownSend(SocketHandle s) { return shutdown(Sock(s), SD_SEND) == 0 ? 0 : -1; }

int ShutdownBoth(SocketHandle s) { return shutdown(Sock(s), SD_BOTH) == 0 ? 0 : -1; }

int CloseSocket(SocketHandle s) {
  if (Injected(SocketCall::kClose)) return -1;
  return closesocket(Sock(s)) == 0 ? 0 : -1;
}

SocketHandle ListenIPv4(const char* dotted_address, std::uint16_t port, int backlog) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = MakeAddress(inet_addr(dotted_address), port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    // closesocket may replace the last error, so the number from bind or listen is kept for the
    // caller.
    int saved = WSAGetLastError();
    closesocket(s);
    WSASetLastError(saved);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

SocketHandle AcceptConnection(SocketHandle listener) {
  SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

int LocalPort(SocketHandle s) {
  sockaddr_in a;
  int len = sizeof a;
  if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  // The port is 0 to 65535, so -1 stays distinct. After binding to port 0 this gives the port the
  // system chose.
  return ntohs(a.sin_port);
}

int SetResetOnClose(SocketHandle s) {
  linger l;
  // Linger on with zero time makes closing drop unsent data and reset the connection, so this must
  // be set before CloseSocket.
  l.l_onoff = 1;
  l.l_linger = 0;
  return SetOption(s, SOL_SOCKET, SO_LINGER, l);
}

}  // namespace plk::platform
