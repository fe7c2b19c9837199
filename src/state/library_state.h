// The one process-wide record of the library. Every field is zero when the
// library is loaded (static storage); nothing resets it between calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "dialup/ras_api.h"
#include "platform/dynlib.h"
#include "platform/sockets.h"

namespace plk {

inline constexpr int kErrorTextSize = 256;
inline constexpr int kMessageTextSize = 500;
inline constexpr int kStampTextSize = 32;
inline constexpr int kPacketSize = 1024;
inline constexpr int kQualifierSize = 12;

struct LibraryState {
  // Status (error texts).
  int ErrorCode;
  char ErrorText[kErrorTextSize];
  char MessageText[kMessageTextSize];

  // Activity log and stamps.
  char StampText[kStampTextSize];
  int LogFile;  // 0: no log open

  // Connection. ConnectionOpen tracks whether ConnectionSocket still needs
  // closing, so a handle is never closed twice (on POSIX its number may
  // already belong to another file of the host).
  platform::SocketHandle ConnectionSocket;
  bool ConnectionOpen;
  int WinsockStarted;

  // Transfer phase.
  unsigned char PacketBuffer[kPacketSize];
  char GetQualifier[kQualifierSize];

  // Shared between the sending thread and the acknowledgement thread; only
  // ever loaded, stored or exchanged atomically.
  std::atomic<int32_t> AbortFlag;
  std::atomic<int32_t> ResendBlock;
  std::atomic<int32_t> CompleteFlag;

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

// Zero-initialised static storage; std::atomic<int32_t> is constant-initialised.
extern LibraryState g_state;

}  // namespace plk
