// Texts for socket and system error numbers.
#include <cstdarg>

#include "platform/errors.h"
#include "platform/sockets.h"
#include "state/library_state.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

// Pairs a Winsock error number with its text. The texts are string literals, so a pointer to one
// stays valid for the life of the library.
struct SocketErrorEntry {
  int number;
  const char* text;
};

// The texts are kept exactly, trailing blanks and the "S" of 10050 included.
constexpr SocketErrorEntry kSocketErrors[] = {
    {10004, "Interrupted function call."},
    {10013, "Permission denied. "},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "SNetwork is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range. "},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress. "},
    {10109, "Class type not found."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
    {11004, "Valid name, no data record of requested type. "},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(sizeof kSocketErrors / sizeof kSocketErrors[0] == 43);

}  // namespace

// Scans the table from the top, so the rows need no order. A number without a row gives nullptr,
// and callers must then print the number: 10054 finds a text, 10059 does not.
const char* SocketErrorName(int code) {
  for (const auto& e : kSocketErrors) {
    if (e.number == code) return e.text;
  }
  return nullptr;
}

namespace {

// Every write of ErrorText goes through here: the call under way has a text
// of its own, which fnGetErrorText is to report.
void NoteErrorTextSet() {
  // Clearing Made withdraws a report that ReportWithoutStatusDynamic left earlier, so the newer
  // ErrorText counts.
  g_state.Report.TextSet = true;
  g_state.Report.Made = false;
}

}  // namespace

const char* WinsockErrorText(int code) {
  LibraryState& s = g_state;
  // Fetched before any other work here, since a later socket call could change the system's value.
  if (code == 0) s.ErrorCode = platform::LastSocketError();
  const char* text = SocketErrorName(s.ErrorCode);
  if (text != nullptr) {
    CopyText(s.ErrorText, text);
  } else {
    // For an unlisted 10059, ErrorText becomes "10059" and MessageText "[C10059]:10059".
    FormatText(s.ErrorText, "%d", s.ErrorCode);
  }
  NoteErrorTextSet();
  // Built from ErrorText, so it must follow the branch above. The returned pointer is to shared
  // state, which the next text overwrites.
  FormatText(s.MessageText, "[C%d]:%s", s.ErrorCode, s.ErrorText);
  return s.MessageText;
}

// Gives the same "[C%d]:" form in the caller's buffer and leaves g_state alone. Here 0 is not
// looked up: it comes out as "[C0]:0".
void FormatSocketError(std::span<char> dst, int code) {
  const char* text = SocketErrorName(code);
  if (text != nullptr) {
    FormatText(dst, "[C%d]:%s", code, text);
  } else {
    FormatText(dst, "[C%d]:%d", code, code);
  }
}

// Fills MessageText only; ErrorText and the report flags keep their values.
const char* SystemErrorText() {
  platform::LastSystemErrorText(g_state.MessageText, sizeof g_state.MessageText);
  return g_state.MessageText;
}

// The variable arguments must match the format in the row of id in number and type, as nothing in
// this function checks them.
void SetErrorTextDynamic(Msg id, ...) {
  va_list args;
  va_start(args, id);
  FormatTextV(g_state.ErrorText, MessageFormatOf(id), args);
  va_end(args);
  NoteErrorTextSet();
}

// Unlike SetErrorTextDynamic, does not mark the report, because ErrorText is unchanged.
void SetMessageTextDynamic(Msg id, ...) {
  va_list args;
  va_start(args, id);
  FormatTextV(g_state.MessageText, MessageFormatOf(id), args);
  va_end(args);
}

// Keeps the code and text in Report alone, leaving ErrorText and ErrorCode as they were. A later
// ErrorText write clears Made again.
void ReportWithoutStatusDynamic(int code, Msg id, ...) {
  CallReport& r = g_state.Report;
  va_list args;
  va_start(args, id);
  FormatTextV(r.Text, MessageFormatOf(id), args);
  va_end(args);
  r.Code = code;
  r.Made = true;
}

}  // namespace plk
