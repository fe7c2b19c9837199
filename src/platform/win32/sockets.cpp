// Winsock 2. Winsock reports its own numbers, which are the library's.
#include "platform/sockets.h"

#include <winsock2.h>

namespace plk::platform {

int LastSocketError() { return WSAGetLastError(); }

void SetLastSocketError(int winsock_number) { WSASetLastError(winsock_number); }

int SocketErrorFromErrno(int errno_value) { return errno_value; }

}  // namespace plk::platform
