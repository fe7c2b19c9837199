// Stream sockets. Every error number this interface reports uses the Windows
// Sockets numbering (10035 would block, 10054 reset, 10061 refused, ...), on
// both backends; the POSIX backend maps errno in one table (errors.cpp).
#pragma once

#include <cstdint>

namespace plk::platform {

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

}  // namespace plk::platform
