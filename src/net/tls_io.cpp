// Sending and receiving through the connection's TLS session.
#include "net/tls_io.h"

#include <climits>

#include "platform/sockets.h"
#include "platform/tls.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {
namespace {

// Windows Sockets error numbers, compared below with what LastSocketError reports after a session
// call as well as after a wait.
constexpr int kInterrupted = 10004;
constexpr int kWouldBlock = 10035;
constexpr int kTimedOut = 10060;

// The session calls take an int length. A size above INT_MAX is capped, since a plain cast could
// turn it negative and the transfer loops would end before moving a byte.
int Length(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Waits for the socket to become readable; an interrupted wait is made
// again. kFailed leaves the number in *number.
platform::SocketWait WaitForData(platform::SocketHandle s, Timeout limit, int* number) {
  // Each repeat starts with the full limit again, so interruptions can stretch the total wait
  // beyond it.
  for (;;) {
    platform::SocketWait r = platform::WaitReadable(s, TimeoutMs(limit));
    if (r != platform::SocketWait::kFailed) return r;
    *number = platform::LastSocketError();
    if (*number != kInterrupted) return r;
  }
}

// One receive of decrypted bytes, waiting at most limit per wait: the
// count, 0 when the server closed, -1 with *number (10060 when a wait
// passed in silence).
int ReceiveOnce(unsigned char* buffer, int length, Timeout limit, int* number) {
  LibraryState& st = g_state;
  for (;;) {
    // Receiving comes before waiting because the session may already hold decrypted bytes while
    // the socket itself has nothing left to read; waiting first could sit out the whole limit with
    // data at hand.
    const int n = platform::TlsRecv(st.ConnectionTls, buffer, length);
    if (n >= 0) return n;
    *number = platform::LastSocketError();
    if (*number == kInterrupted) continue;
    if (*number != kWouldBlock) return -1;
    // Readable does not promise plaintext: only part of a TLS record may have arrived. The loop
    // then gets "would block" again and waits anew with a fresh limit.
    const platform::SocketWait r = WaitForData(st.ConnectionSocket, limit, number);
    if (r == platform::SocketWait::kTimedOut) {
      *number = kTimedOut;
      return -1;
    }
    // WaitForData has already put the error in *number; a time-out sets none, which is why 10060
    // is filled in above.
    if (r == platform::SocketWait::kFailed) return -1;
  }
}

}  // namespace

int TlsSendAll(std::span<const unsigned char> data) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  const int length = Length(data.size());
  int sent = 0;
  while (sent < length) {
    const int n = platform::TlsSend(st.ConnectionTls, data.data() + sent, length - sent);
    if (n > 0) {
      // A partial send moves the window on: if 400 of 1000 bytes are taken, the next call offers
      // 600 from offset 400.
      sent += n;
      continue;
    }
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode == kInterrupted) {
      st.ErrorCode = 0;
      continue;
    }
    if (st.ErrorCode != kWouldBlock) return AsInt(Result::kSendFailed);
    // A server that stops reading holds the host at most the read time-out.
    const platform::SocketWait r =
        platform::WaitWritableOrError(st.ConnectionSocket, TimeoutMs(Timeout::kRecvWait));
    if (r == platform::SocketWait::kTimedOut) {
      st.ErrorCode = kTimedOut;
      return AsInt(Result::kSendFailed);
    }
    if (r == platform::SocketWait::kFailed) {
      st.ErrorCode = platform::LastSocketError();
      if (st.ErrorCode != kInterrupted) return AsInt(Result::kSendFailed);
    }
    // Reached when there is room or the wait was interrupted. Clearing the 10035 or 10004 here
    // keeps ErrorCode 0 if the next send completes the buffer.
    st.ErrorCode = 0;
  }
  return 0;
}

// Returns after the first receive that yields bytes, so the count may be short. A silent wait is a
// failure here, with 10060 in ErrorCode, whereas TlsRecvWaitAtLeast returns a short count for it.
int TlsRecvSome(std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  int number = 0;
  const int n = ReceiveOnce(buffer.data(), Length(buffer.size()), Timeout::kRecvWait, &number);
  if (n >= 0) return n;
  st.ErrorCode = number;
  return AsInt(Result::kReadFailed);
}

int TlsRecvWaitAtLeast(std::span<unsigned char> buffer, std::size_t minimum) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  if (buffer.size() > static_cast<std::size_t>(INT_MAX)) buffer = buffer.first(INT_MAX);
  const int length = Length(buffer.size());
  // A minimum above the buffer size is lowered to it, otherwise the loop could never be satisfied.
  // A minimum of 0 returns 0 without a receive.
  const int wanted = Length(minimum < buffer.size() ? minimum : buffer.size());
  int count = 0;
  while (count < wanted) {
    // Asks for all the free space, not just the missing minimum: with a 4096-byte buffer and a
    // minimum of 100, one receive may return 4096 and end the loop.
    const int n = platform::TlsRecv(st.ConnectionTls, buffer.data() + count, length - count);
    if (n > 0) {
      count += n;
      continue;
    }
    if (n == 0) {
      // 1 marks a close by the peer, as there is no socket error to report. Bytes received earlier
      // in this call stay in the buffer, but their count is not returned.
      st.ErrorCode = 1;
      SetErrorText<Msg::kReadPeerClosed>();
      return AsInt(Result::kReadFailed);
    }
    int number = platform::LastSocketError();
    if (number == kInterrupted) continue;
    if (number != kWouldBlock) {
      st.ErrorCode = number;
      SetErrorText<Msg::kReadRecvFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    const platform::SocketWait r = WaitForData(st.ConnectionSocket, Timeout::kRecvWait, &number);
    if (r == platform::SocketWait::kFailed) {
      st.ErrorCode = number;
      SetErrorText<Msg::kReadWaitFailed>(WinsockErrorText(st.ErrorCode));
      return AsInt(Result::kReadFailed);
    }
    // The "would block" number went only into the local variable, so ErrorCode is still 0 and
    // tells this short count from a failure.
    if (r == platform::SocketWait::kTimedOut) return count;
  }
  return count;
}

// Errors stay in a local variable and reach the other thread only through AbortFlag, because
// TlsSendAll uses ErrorCode as its working variable.
int TlsRecvPoll(std::span<unsigned char> buffer) {
  LibraryState& st = g_state;
  const int length = Length(buffer.size());
  int count = 0;
  while (count < length) {
    const int n = platform::TlsRecv(st.ConnectionTls, buffer.data() + count, length - count);
    if (n > 0) {
      count += n;
      continue;
    }
    if (n == 0) {
      st.AbortFlag.exchange(1);
      return AsInt(Result::kReadFailed);
    }
    int number = platform::LastSocketError();
    if (number == kInterrupted) continue;
    if (number != kWouldBlock) {
      st.AbortFlag.exchange(number);
      return AsInt(Result::kReadFailed);
    }
    const platform::SocketWait r = WaitForData(st.ConnectionSocket, Timeout::kRecvPoll, &number);
    if (r == platform::SocketWait::kFailed) {
      st.AbortFlag.exchange(number);
      return AsInt(Result::kReadFailed);
    }
    // Silence leaves AbortFlag untouched, so a result of 0 means nothing arrived in time, not that
    // the peer closed.
    if (r == platform::SocketWait::kTimedOut) return count;
  }
  return count;
}

}  // namespace plk
