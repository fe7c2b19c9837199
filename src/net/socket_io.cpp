// Sending and receiving on the connection socket.
//
// The socket is non-blocking. When a send or receive still reports that it
// would block (10035), the socket is switched to blocking mode and the call
// repeated, so the repeat waits instead of spinning; the readiness waits
// before every receive work in either mode. A connection under TLS goes
// through net/tls_io.h instead and stays non-blocking.
#include "net/socket_io.h"

#include <climits>

#include "net/tls_io.h"
#include "platform/sockets.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {
namespace {

constexpr int kInterrupted = 10004;
constexpr int kWouldBlock = 10035;
constexpr int kTimedOut = 10060;
constexpr int kNotConnected = 10057;

int Length(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The FIONBIO request after a 10035: 0, or the number that refused it.
int SwitchToBlocking(platform::SocketHandle s) {
  for (;;) {
    if (platform::SetSocketBlocking(s, true) == 0) return 0;
    int number = platform::LastSocketError();
    if (number != kWouldBlock) return number;
  }
}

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

}  // namespace

int SendAll(std::span<const unsigned char> data) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  // Without an open connection the handle's number may by now belong to
  // something else of the host's (a file, another socket): nothing is
  // written to it, and the send fails as one on an unconnected socket does.
  if (!st.ConnectionOpen) {
    st.ErrorCode = kNotConnected;
    return AsInt(Result::kSendFailed);
  }
  if (st.ConnectionTls != nullptr) return TlsSendAll(data);
  const int length = Length(data.size());
  int sent = 0;
  // A server that stops reading must not hold the host for ever: once in
  // blocking mode a send waits at most the read time-out for room, and a
  // second "would block" without progress is that time-out passing.
  bool stalled = false;
  while (sent < length) {
    int n = platform::SendSome(st.ConnectionSocket, data.data() + sent, length - sent);
    if (n > 0) {
      sent += n;
      stalled = false;
      continue;
    }
    if (n == 0) return 0;
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode == kInterrupted) {
      st.ErrorCode = 0;
    } else if (st.ErrorCode == kWouldBlock) {
      if (stalled) {
        st.ErrorCode = kTimedOut;
        return AsInt(Result::kSendFailed);
      }
      stalled = true;
      st.ErrorCode = SwitchToBlocking(st.ConnectionSocket);
      if (st.ErrorCode != 0) return AsInt(Result::kSendFailed);
      platform::SetSendTimeout(st.ConnectionSocket, TimeoutMs(Timeout::kRecvWait));
    } else {
      return AsInt(Result::kSendFailed);
    }
  }
  return 0;
}

int RecvSome(std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  if (st.ConnectionTls != nullptr) return TlsRecvSome(buffer);
  st.ErrorCode = 0;
  const int length = Length(buffer.size());
  for (;;) {
    int n = platform::RecvBytes(st.ConnectionSocket, buffer.data(), length);
    if (n >= 0) return n;
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode == kInterrupted) {
      st.ErrorCode = 0;
    } else if (st.ErrorCode == kWouldBlock) {
      st.ErrorCode = SwitchToBlocking(st.ConnectionSocket);
      if (st.ErrorCode != 0) return AsInt(Result::kReadFailed);
    } else {
      return AsInt(Result::kReadFailed);
    }
  }
}

int RecvWait(std::span<unsigned char> buffer) { return RecvWaitAtLeast(buffer, buffer.size()); }

int RecvWaitAtLeast(std::span<unsigned char> buffer, std::size_t minimum) {
  LibraryState& st = g_state;
  if (st.ConnectionTls != nullptr) return TlsRecvWaitAtLeast(buffer, minimum);
  st.ErrorCode = 0;
  if (buffer.size() > static_cast<std::size_t>(INT_MAX)) buffer = buffer.first(INT_MAX);
  const int wanted = Length(minimum < buffer.size() ? minimum : buffer.size());
  int count = 0;
  while (count < wanted) {
    int number = 0;
    platform::SocketWait r = WaitForData(st.ConnectionSocket, Timeout::kRecvWait, &number);
    if (r == platform::SocketWait::kFailed) {
      st.ErrorCode = number;
      SetErrorText<Msg::kReadWaitFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    if (r == platform::SocketWait::kTimedOut) return count;
    int n = RecvSome(buffer.subspan(static_cast<std::size_t>(count)));
    if (st.ErrorCode != 0) {
      SetErrorText<Msg::kReadRecvFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    if (n == 0) {
      st.ErrorCode = 1;
      SetErrorText<Msg::kReadPeerClosed>();
      return AsInt(Result::kReadFailed);
    }
    count += n;
  }
  return count;
}

int RecvPoll(std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  if (st.ConnectionTls != nullptr) return TlsRecvPoll(buffer);
  const platform::SocketHandle s = st.ConnectionSocket;
  const int length = Length(buffer.size());
  int count = 0;
  while (count < length) {
    int number = 0;
    platform::SocketWait r = WaitForData(s, Timeout::kRecvPoll, &number);
    if (r == platform::SocketWait::kFailed) {
      st.AbortFlag.exchange(number);
      return AsInt(Result::kReadFailed);
    }
    if (r == platform::SocketWait::kTimedOut) return count;
    for (;;) {
      int n = platform::RecvBytes(s, buffer.data() + count, length - count);
      if (n > 0) {
        count += n;
        break;
      }
      if (n == 0) {
        st.AbortFlag.exchange(1);
        return AsInt(Result::kReadFailed);
      }
      number = platform::LastSocketError();
      if (number == kInterrupted) continue;
      if (number == kWouldBlock) number = SwitchToBlocking(s);
      if (number != 0) {
        st.AbortFlag.exchange(number);
        return AsInt(Result::kReadFailed);
      }
    }
  }
  return count;
}

}  // namespace plk
