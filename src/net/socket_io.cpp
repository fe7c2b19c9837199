// Sending and receiving on the connection socket.
//
// The socket stays non-blocking for the whole connection. Every call is
// tried first and waited for only when it reports that it would block
// (10035): data that has already arrived costs one receive and no readiness
// wait, which on some platforms is a round trip of its own. The waits are
// the time limits: silence while receiving, no room while sending. Nothing
// ever switches the socket to blocking mode, so a receive on the
// acknowledgement thread cannot be held by a send on the other thread.
// Under TLS the same calls go through the connection's session, whose
// "would block" means the same: nothing decrypted is left and the socket
// has nothing more, or no room.
#include "net/socket_io.h"

#include <climits>
#include <cstdint>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {
namespace {

using namespace platform::wsa;

int Length(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Waits for data; a wait interrupted by a signal is no answer and is made
// again. kFailed leaves the number in *number.
platform::SocketWait WaitForData(platform::SocketHandle s, Timeout limit, int* number) {
  for (;;) {
    platform::SocketWait r = platform::WaitReadable(s, TimeoutMs(limit));
    if (r != platform::SocketWait::kFailed) return r;
    *number = platform::LastSocketError();
    if (*number != kInterrupted) return r;
  }
}

// The acknowledgement thread's wait for data, up to Timeout::kRecvPoll: in
// slices, so that it sees the sender's AbortFlag soon also where a shutdown
// from another thread does not end a wait (wine's socket layer), and the
// sender's join of it never waits for the whole poll.
platform::SocketWait WaitForDataOrAbort(platform::SocketHandle s, int* number) {
  const std::int64_t limit = TimeoutMs(Timeout::kRecvPoll);
  const std::int64_t started = platform::MonotonicMilliseconds();
  for (;;) {
    const std::int64_t left = limit - (platform::MonotonicMilliseconds() - started);
    if (left <= 0) return platform::SocketWait::kTimedOut;
    const platform::SocketWait r =
        platform::WaitReadable(s, static_cast<int>(left < kStopLookMs ? left : kStopLookMs));
    if (r == platform::SocketWait::kReady) return r;
    if (r == platform::SocketWait::kFailed) {
      *number = platform::LastSocketError();
      if (*number != kInterrupted) return r;
      continue;
    }
    if (g_state.AbortFlag.load() != 0) return platform::SocketWait::kTimedOut;
  }
}

// One send or receive of the connection's bytes, through its TLS session
// when it has one. The acknowledgement thread reads the session too; it
// changes only between transfers.
int ConnectionSendSome(const Connection& c, const unsigned char* data, int length) {
  return c.Tls != nullptr ? platform::TlsSend(c.Tls, data, length)
                          : platform::SendSome(c.Socket, data, length);
}

int ConnectionRecvBytes(const Connection& c, unsigned char* buffer, int length) {
  return c.Tls != nullptr ? platform::TlsRecv(c.Tls, buffer, length)
                          : platform::RecvBytes(c.Socket, buffer, length);
}

// One receive that never waits: the count, 0 when the peer closed, or -1
// with the number in *number (10035 when nothing has arrived yet). An
// interrupted receive is made again.
int ReceiveNow(const Connection& c, unsigned char* buffer, int length, int* number) {
  for (;;) {
    const int n = ConnectionRecvBytes(c, buffer, length);
    if (n >= 0) return n;
    *number = platform::LastSocketError();
    if (*number != kInterrupted) return -1;
  }
}

}  // namespace

int SendAll(const Connection& c, std::span<const unsigned char> data) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  // Without an open connection the handle's number may by now belong to
  // something else of the host's (a file, another socket): nothing is
  // written to it, and the send fails as one on an unconnected socket does.
  // So does a send on a connection whose login failed: its server would
  // take the request for a login, or the socket is not connected at all.
  if (!c.Open || !c.Usable) {
    st.ErrorCode = kNotConnected;
    return AsInt(Result::kSendFailed);
  }
  const platform::SocketHandle s = c.Socket;
  const int length = Length(data.size());
  int sent = 0;
  // A server that stops reading must not hold the host for ever: from the
  // first "would block" without progress, room must come within the read
  // time-out, however many waits that takes.
  std::int64_t stalled_since = -1;
  while (sent < length) {
    int n = ConnectionSendSome(c, data.data() + sent, length - sent);
    if (n > 0) {
      sent += n;
      stalled_since = -1;
      continue;
    }
    if (n == 0) return 0;
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode == kInterrupted) {
      st.ErrorCode = 0;
      continue;
    }
    if (st.ErrorCode != kWouldBlock) return AsInt(Result::kSendFailed);
    const std::int64_t now = platform::MonotonicMilliseconds();
    if (stalled_since < 0) stalled_since = now;
    const std::int64_t left = TimeoutMs(Timeout::kRecvWait) - (now - stalled_since);
    // Not every socket layer ends a wait for room when the socket is shut
    // down (wine's does not): a stop is also looked for between slices.
    if (CancelTaken()) {
      st.ErrorCode = kInterrupted;
      return AsInt(Result::kSendFailed);
    }
    const int slice = static_cast<int>(left < kStopLookMs ? left : kStopLookMs);
    platform::SocketWait r =
        left > 0 ? platform::WaitWritableOrError(s, slice) : platform::SocketWait::kTimedOut;
    if (r == platform::SocketWait::kTimedOut && left > slice) {
      st.ErrorCode = 0;
      continue;
    }
    if (r == platform::SocketWait::kTimedOut) {
      st.ErrorCode = kTimedOut;
      return AsInt(Result::kSendFailed);
    }
    st.ErrorCode = r == platform::SocketWait::kFailed ? platform::LastSocketError() : 0;
    if (st.ErrorCode == kInterrupted) st.ErrorCode = 0;
    if (st.ErrorCode != 0) return AsInt(Result::kSendFailed);
  }
  return 0;
}

int RecvSome(const Connection& c, std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  int number = 0;
  const int n = ReceiveNow(c, buffer.data(), Length(buffer.size()), &number);
  if (n >= 0) return n;
  st.ErrorCode = number;
  return AsInt(Result::kReadFailed);
}

int RecvWait(const Connection& c, std::span<unsigned char> buffer) {
  return RecvWaitAtLeast(c, buffer, buffer.size());
}

int RecvWaitAtLeast(const Connection& c, std::span<unsigned char> buffer, std::size_t minimum) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  if (buffer.size() > static_cast<std::size_t>(INT_MAX)) buffer = buffer.first(INT_MAX);
  const int wanted = Length(minimum < buffer.size() ? minimum : buffer.size());
  int count = 0;
  while (count < wanted) {
    int n = RecvSome(c, buffer.subspan(static_cast<std::size_t>(count)));
    if (n > 0) {
      count += n;
      continue;
    }
    if (n == 0) {
      st.ErrorCode = 1;
      SetErrorText<Msg::kReadPeerClosed>();
      return AsInt(Result::kReadFailed);
    }
    if (st.ErrorCode != kWouldBlock) {
      SetErrorText<Msg::kReadRecvFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    st.ErrorCode = 0;
    int number = 0;
    platform::SocketWait r = WaitForData(c.Socket, Timeout::kRecvWait, &number);
    if (r == platform::SocketWait::kFailed) {
      st.ErrorCode = number;
      SetErrorText<Msg::kReadWaitFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    if (r == platform::SocketWait::kTimedOut) return count;
  }
  return count;
}

int RecvPoll(const Connection& c, std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  const platform::SocketHandle s = c.Socket;
  const int length = Length(buffer.size());
  int count = 0;
  while (count < length) {
    int number = 0;
    const int n = ReceiveNow(c, buffer.data() + count, length - count, &number);
    if (n > 0) {
      count += n;
      continue;
    }
    if (n == 0) {
      st.AbortFlag.exchange(1);
      return AsInt(Result::kReadFailed);
    }
    if (number != kWouldBlock) {
      st.AbortFlag.exchange(number);
      return AsInt(Result::kReadFailed);
    }
    platform::SocketWait r = WaitForDataOrAbort(s, &number);
    if (r == platform::SocketWait::kFailed) {
      st.AbortFlag.exchange(number);
      return AsInt(Result::kReadFailed);
    }
    if (r == platform::SocketWait::kTimedOut) return count;
  }
  return count;
}

}  // namespace plk
