// Status fields: error texts for socket and system errors, and the writers of
// ErrorText and MessageText.
#pragma once

#include "status/messages.h"

namespace plk {

// Picks the text by ErrorCode (code 0 first stores the socket library's last
// error in ErrorCode), leaves the bare text in ErrorText and returns
// MessageText holding "[C%d]:%s".
const char* WinsockErrorText(int code);

// The system's text for the last system error, in MessageText; when the
// system has none, MessageText keeps what it held. Does not touch ErrorCode.
const char* SystemErrorText();

// The bare text for a Windows Sockets number, or nullptr when the table has
// none (the caller then uses the digits).
const char* SocketErrorName(int code);

// Formats a row of the message table into ErrorText / MessageText, cut
// safely (status/text.h says how).
void SetErrorText(Msg id, ...);
void SetMessageText(Msg id, ...);

}  // namespace plk
