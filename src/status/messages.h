// Every status and log text of the library, in one table, exactly as the
// system has always written them (blanks and line ends included: hosts and
// their operators grep the activity log for them). A failure text starts with
// "[S", four digits and "]:"; the first digit names the area. Informational
// texts carry no code.
//
// Add a text by adding an enumerator and its row at the same position;
// tests/status walks the table.
#pragma once

#include <cstddef>

namespace plk {

enum class Msg : int {
  // Area 0: connection and login.
  kStartupFailed,
  kOpenSocketFailed,
  kNonBlockFailed,
  kHostNotFound,
  kHostLookupError,
  kConnectError,
  kSelectFailed,
  kWriteUnavailable,
  kLoginSendFailed,
  kNoCorrectResponse,
  kLoginRejected,
  kConnectSuccess,

  // Area 1: sending a file.
  kSendOpenFailed,
  kPutSendFailed,
  kPacketSendFailed,
  kListenerWaitFailed,
  kSendReadFailed,

  // Area 2: reading from the server.
  kReadWaitFailed,
  kReadRecvFailed,
  kReadPeerClosed,
  kReadyTooShort,
  kRejectedFromServer,
  kNoFinalAnswer,
  kRecvCreateFailed,
  kRecvTokenShort,
  kRecvRejected,
  kRecvUnknownToken,
  kRequestTooLong,
  kRecvWriteFailed,

  // Area 3: unpacking.

  // Area 4: packing, compressing, merging.

  // Area 5: dial-up.

  kCount
};

struct MessageFormat {
  Msg id;
  const char* format;
};

inline constexpr MessageFormat kMessages[] = {
    {Msg::kStartupFailed, "[S0001]:Startup Socket driver failed : %s \n"},
    {Msg::kOpenSocketFailed, "[S0002]:Open Socket failed : %s \n"},
    {Msg::kNonBlockFailed, "[S0003]:change socket to non-block mode failed : %s\n"},
    {Msg::kHostNotFound, "[S0004]:this host name not found : %s\n"},
    {Msg::kHostLookupError, "[S0005]:get %s host name error : %s \n"},
    {Msg::kConnectError, "[S0006]:connect to %s server error : %s\n"},
    {Msg::kSelectFailed, "[S0007]:Select socket failed : %s \n"},
    {Msg::kWriteUnavailable,
     "[S0008]:connect to %s server error : can't send data, write unavailable. \n"},
    {Msg::kLoginSendFailed, "[S0009]:Send data to %s server error : %s \n"},
    {Msg::kNoCorrectResponse, "[S0010]:no correctly response from %s server \n"},
    {Msg::kLoginRejected, "[S0011]:UserId/Password Error \n"},
    {Msg::kConnectSuccess, "connect to %s success\n"},

    {Msg::kSendOpenFailed, "[S1010]:open %s file error:%s"},
    {Msg::kPutSendFailed, "[S1011]:send data to server error : %s\n"},
    {Msg::kPacketSendFailed, "[S1011]:send data to server error %s\n"},
    {Msg::kListenerWaitFailed, "[S1012]:send data error : %s\n"},
    {Msg::kSendReadFailed, "[S1013]:read %s file error:%s\n"},

    {Msg::kReadWaitFailed, "[S2100]:read socket failed : %s\n"},
    {Msg::kReadRecvFailed, "[S2102]:read socket failed : %s\n"},
    {Msg::kReadPeerClosed, "[S2103]:read socket failed \n"},
    {Msg::kReadyTooShort, "[S2001]:read data and the data length too short\n"},
    {Msg::kRejectedFromServer, "[S2002]:rejected from server\n"},
    {Msg::kNoFinalAnswer, "[S2003]:no answer from server after the last packet\n"},
    {Msg::kRecvCreateFailed, "[S2010]:create %s file error:%s\n"},
    {Msg::kRecvTokenShort, "[S2011]:read data error, maybe this line busy!!\n"},
    {Msg::kRecvRejected, "[S2012]:rejected by the server\n"},
    {Msg::kRecvUnknownToken, "[S2013]:rejected by the server\n"},
    {Msg::kRequestTooLong, "[S2014]:request name too long : %s\n"},
    {Msg::kRecvWriteFailed, "[S2015]:write %s file error:%s\n"},
};

static_assert(sizeof kMessages / sizeof kMessages[0] == static_cast<std::size_t>(Msg::kCount),
              "every Msg needs its row");

constexpr bool MessagesInOrder() {
  for (std::size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i) {
    if (static_cast<std::size_t>(kMessages[i].id) != i) return false;
  }
  return true;
}
static_assert(MessagesInOrder(), "rows must follow the enumerators' order");

constexpr const char* MessageFormatOf(Msg id) {
  return kMessages[static_cast<std::size_t>(id)].format;
}

}  // namespace plk
