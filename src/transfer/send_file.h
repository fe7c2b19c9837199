// Uploading a file (fnSendFile in plinkard.h) and its two internal pieces.
#pragma once

namespace plk {

// Reads the server's 8-byte answer to the upload request into buffer:
// 0 for SVRRDY, -21 otherwise (ErrorCode and ErrorText say why).
int AwaitServerReady(unsigned char* buffer);

// The acknowledgement listener's thread procedure. Its argument is the
// sender's platform::Wakeup, notified whenever the listener sets a flag and
// when it ends; nullptr when nobody waits for it.
int AckListener(void* wakeup);

}  // namespace plk
