// The four primitives every byte on the server connection passes through.
// They work on the connection they are given (its socket, through its TLS
// session when it has one), directly in the caller's buffer, and report
// with Windows Sockets numbers (platform/sockets.h).
#pragma once

#include <cstddef>
#include <span>

#include "state/library_state.h"

namespace plk {

// Sends the whole buffer, waiting for room while the socket has none, at
// most Timeout::kRecvWait without progress. 0 when every byte was taken
// (ErrorCode 0); -22 with the socket error in ErrorCode (10060 when room did
// not come in time). Writes no message.
int SendAll(const Connection& c, std::span<const unsigned char> data);

// One receive of up to buffer.size() bytes that never waits: the count
// read, 0 when the peer closed (ErrorCode 0 in both), or -21 with the socket
// error in ErrorCode, 10035 when nothing has arrived yet.
int RecvSome(const Connection& c, std::span<unsigned char> buffer);

// Reads buffer.size() bytes on the calling thread, each wait for data
// limited by Timeout::kRecvWait: the full count; a shorter count (ErrorCode 0,
// ErrorText unchanged) when a wait passed in silence; -21 when a wait or a
// receive failed or the peer closed, with ErrorCode the socket error or 1
// and an "[S21xx]" message in ErrorText.
int RecvWait(const Connection& c, std::span<unsigned char> buffer);

// RecvWait for at least minimum bytes (at most buffer.size()): the
// download's read-ahead, which may take more than it needs from one receive.
// The count read, shorter than minimum after a silent wait; -21 as RecvWait.
// Only a reader that owns everything after it on the connection may use it.
int RecvWaitAtLeast(const Connection& c, std::span<unsigned char> buffer, std::size_t minimum);

// The same on the acknowledgement thread with waits of Timeout::kRecvPoll; a
// failure goes into AbortFlag (atomic exchange: the socket error, or 1 when
// the peer closed) and -21 is returned. Never touches ErrorCode or ErrorText,
// and only reads the connection, which the sending thread uses meanwhile.
int RecvPoll(const Connection& c, std::span<unsigned char> buffer);

}  // namespace plk
