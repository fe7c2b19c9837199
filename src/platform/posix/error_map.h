// POSIX-only part of the error mapping (the rest is in platform/sockets.h).
#pragma once

namespace plk::platform {

// Maps a getaddrinfo result to the Windows Sockets lookup numbers
// (EAI_NONAME 11001, EAI_AGAIN 11002, EAI_FAIL 11003, EAI_NODATA 11004);
// EAI_SYSTEM maps the errno that came with it.
int SocketErrorFromLookup(int eai_value, int errno_value);

}  // namespace plk::platform
