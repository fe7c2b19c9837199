// The four socket primitives over the connection's TLS session
// (LibraryState::ConnectionTls), with the contracts of net/socket_io.h.
// socket_io.cpp hands over to them when a session is there.
//
// The socket stays non-blocking under a session: every primitive receives
// or sends first and waits for the socket only after "would block", each
// wait with the bound its plain twin has.
#pragma once

#include <cstddef>
#include <span>

namespace plk {

int TlsSendAll(std::span<const unsigned char> data);
int TlsRecvSome(std::span<unsigned char> buffer);
int TlsRecvWaitAtLeast(std::span<unsigned char> buffer, std::size_t minimum);
int TlsRecvPoll(std::span<unsigned char> buffer);

}  // namespace plk
