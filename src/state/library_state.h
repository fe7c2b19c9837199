// The one process-wide record of the library. Every field is zero when the
// library is loaded (static storage); nothing resets it between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "dialup/ras_api.h"
#include "platform/dynlib.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace plk {

inline constexpr int kErrorTextSize = 256;
inline constexpr int kMessageTextSize = 500;
inline constexpr int kStampTextSize = 32;
inline constexpr int kPacketSize = 1024;
inline constexpr int kQualifierSize = 12;

// An atomic that can be assigned from another, so that the whole state can
// be put back by value (a test does it between cases, never while a transfer
// runs). Every access in between stays atomic.
template <class T>
struct StateAtomic : std::atomic<T> {
  constexpr StateAtomic() noexcept = default;
  StateAtomic(const StateAtomic& other) noexcept : std::atomic<T>(other.load()) {}
  StateAtomic& operator=(const StateAtomic& other) noexcept {
    this->store(other.load());
    return *this;
  }
};

// The server connection: its socket, its TLS session, and whether its login
// succeeded.
struct Connection {
  // Open tracks whether Socket still needs closing, so a handle is never
  // closed twice (on POSIX its number may already belong to another file of
  // the host).
  platform::SocketHandle Socket;
  bool Open;
  // Whether requests may go on it: from the making of its socket until its
  // connect, handshake or login fails. A socket whose login did not succeed
  // stays open for fnCloseSocket, but a transfer on it fails as on no
  // connection at all.
  bool Usable;
  // The TLS session over Socket when the server is reached over TLS;
  // nullptr on a plain connection. Freed with the socket. The
  // acknowledgement thread reads it (and Socket) while an upload runs; both
  // change only between transfers.
  platform::TlsSession* Tls;
};

// What the exported call under way will report through fnGetErrorText,
// beside ErrorText and ErrorCode, which stay as each step leaves them (the
// jobs copy ErrorText into the log, and a step without a text of its own
// leaves the earlier one there). Written only by the thread that holds the
// call lock; src/api/call_gate.cpp takes it at the call's end.
struct CallReport {
  // ErrorText was written during the call.
  bool TextSet;
  // The call failed in a way that sets no ErrorText: Text and Code stand
  // for it instead.
  bool Made;
  int Code;
  char Text[kErrorTextSize];
};

struct LibraryState {
  // Status (error texts).
  int ErrorCode;
  char ErrorText[kErrorTextSize];
  char MessageText[kMessageTextSize];
  CallReport Report;

  // Activity log and stamps.
  char StampText[kStampTextSize];
  int LogFile;  // 0: no log open

  // The one server connection. Everything below the exported functions is
  // given it as an argument (the jobs, the transfers, net/connection.h,
  // net/socket_io.h); only the exported functions (src/api/exports.cpp) and
  // the calls net/connection.h keeps for a command-line host reach it here.
  plk::Connection Connection;
  int WinsockStarted;

  // Transfer phase.
  unsigned char PacketBuffer[kPacketSize];
  char GetQualifier[kQualifierSize];

  // Shared between the sending thread and the acknowledgement thread; only
  // ever loaded, stored or exchanged atomically.
  StateAtomic<int32_t> AbortFlag;
  StateAtomic<int32_t> ResendBlock;
  StateAtomic<int32_t> CompleteFlag;

  // Dial-up: the loaded remote-access library, the connection it dialled and
  // the five entry points looked up by name on every dial.
  platform::LibraryHandle RasLibrary;
  ras::ConnectionHandle RasConnection;
  ras::EnumConnectionsFn RasEnumConnectionsA;
  ras::GetConnectStatusFn RasGetConnectStatusA;
  ras::DialFn RasDialA;
  ras::GetErrorStringFn RasGetErrorStringA;
  ras::HangUpFn RasHangUpA;
};

// A field that cannot be assigned would make the state impossible to put
// back as a whole; atomics go in as StateAtomic.
static_assert(std::is_copy_assignable_v<LibraryState>);

// Zero-initialised static storage; StateAtomic<int32_t> is constant-initialised.
extern LibraryState g_state;

}  // namespace plk
