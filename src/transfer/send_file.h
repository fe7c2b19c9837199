// Uploading a file (fnSendFile in plinkard.h) and its two internal pieces.
#pragma once

#include "platform/thread.h"
#include "state/library_state.h"

namespace plk {

// fnSendFile on connection c.
int SendFile(Connection& c, const char* path);

// Reads the server's 8-byte answer to the upload request into buffer:
// 0 for SVRRDY, -21 otherwise (ErrorCode and ErrorText say why).
int AwaitServerReady(const Connection& c, unsigned char* buffer);

// What the acknowledgement listener is started with: the connection it
// reads (and only reads, while the sender writes on it), and the sender's
// wake-up, notified whenever the listener sets a flag and when it ends
// (nullptr when nobody waits for it).
struct AckListenerArgs {
  const Connection* connection;
  platform::Wakeup* wakeup;
};

// The acknowledgement listener's thread procedure; its argument is an
// AckListenerArgs that outlives the thread.
int AckListener(void* args);

}  // namespace plk
