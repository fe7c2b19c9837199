// Stopping the call under way from another thread, a signal handler or the
// host's progress function (fnCancel), without ever waiting for it.
//
// Each call the gate lets in gets a generation number of its own; a stop
// names the generation running when it came, so it can reach neither a call
// still waiting for the lock nor the next one. It stores that number and
// shuts the connection's socket down both ways, which ends every wait on
// the socket at once (connect, TLS handshake, every wait of a transfer);
// the call then fails as after the server's close, cleaning up as it does
// then, and the gate gives it the stop's own result and text.
//
// The socket is shut down without a lock, so whoever closes it first waits
// until no stop is between reading its number and the shutdown: a number
// the system hands out again is never shut down for a stop meant for the
// one before. Every atomic here is lock-free, so a signal handler may stop
// a call.
#pragma once

#include "platform/sockets.h"

namespace plk {

// How long a wait that a shutdown may not end goes before it looks for a
// stop again.
inline constexpr int kStopLookMs = 50;

// fnCancel: stops the call that holds the call lock now. True when one was
// running (it is told to stop), false when none was (nothing is changed).
bool RequestCancel();

// The call gate's side: a call begins (after it took the lock) and ends
// (before it lets the next one in). After its end no stop meant for it is
// under way any more.
void BeginCancellableCall();
void EndCancellableCall();

// Whether the call under way was told to stop.
bool CancelTaken();

// The socket a stop shuts down while it is open; PublishCancelSocket(
// kInvalidSocket) takes it away and returns once no stop can still be
// about to shut it down, so that the caller may close it.
void PublishCancelSocket(platform::SocketHandle s);

// Shuts the published socket down when the call under way was told to
// stop: for a socket that was not connecting yet when the stop came, which
// a shutdown leaves as it is.
void StopIfCancelled();

// From here to the call's end nothing may be cut: a download's file is put
// in place and confirmed. False (and nothing changed) when a stop came
// before; the caller then gives up as on any failure.
bool EnterUncuttable();

// An upload marks the batch with its last packet before handing it to the
// socket: from then on the server may have stored the file.
void MarkLastPacketGoing();
bool LastPacketWent();

}  // namespace plk
