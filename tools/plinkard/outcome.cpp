// Exit statuses and failure reports.
#include "plinkard/outcome.h"

#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "state/library_state.h"
#include "status/messages.h"
#include "status/result.h"

namespace plk::cli {
namespace {

constexpr ExitRow kExitRows[] = {
    {kExitOk, "success", "result 0"},
    {kExitFailed, "the step at hand failed", "-1, and any result not named here"},
    {kExitUsage,
     "bad command line, no user id or password, or a password file that others may read", nullptr},
    {kExitNoData, "the server had no data", "2 from a download"},
    {kExitUnpack, "unpacking failed; for list: not a package that unpacking accepts",
     "-2 to -4, and a positive result of unpacking: the C library's error number"},
    {kExitPack, "packing, compressing or merging failed", "-5 to -8"},
    {kExitLogin, "the server refused the login: wrong user id or password, or the server is busy",
     "-9"},
    {kExitIni, "no readable plinkard.ini, or no address under the key", "-10, -11"},
    {kExitConnect, "could not connect", "-20, and -1 from connecting in send and recv"},
    {kExitRead, "reading from the server failed, or its answer was wrong", "-21"},
    {kExitSend, "sending to the server failed", "-22"},
    {kExitStopped, "the server side stopped the upload",
     "a positive result of an upload: 1 or a socket error number"},
    {kExitNotConfirmed,
     "interrupted after the file was received whole and put in place as the output, before the "
     "server was told; the server may offer it again",
     nullptr},
    {kExitInterrupted,
     "interrupted by Ctrl-C (128 + the signal: 143 for SIGTERM); a file being received is gone "
     "and its output as it was",
     nullptr},
};

}  // namespace

int ExitFor(int result, unsigned traits) {
  // Positive numbers other than a download's "no data" are the C library's
  // or the socket library's error numbers, which no result names.
  const bool no_data = result == AsInt(Result::kNoData) && (traits & kDownloads) != 0;
  if (result > 0 && !no_data) {
    if ((traits & kUnpacks) != 0) return kExitUnpack;
    if ((traits & kUploads) != 0) return kExitStopped;
    return kExitFailed;
  }
  // No default: a new result has to be given its exit status here.
  switch (static_cast<Result>(result)) {
    case Result::kOk:
      return kExitOk;
    case Result::kNoData:
      return kExitNoData;
    case Result::kFailed:
      return (traits & kConnects) != 0 ? kExitConnect : kExitFailed;
    case Result::kUnpackCut:
    case Result::kUnpackBadEntry:
    case Result::kUnpackNoEntryFile:
      return kExitUnpack;
    case Result::kPackInputUnreadable:
    case Result::kPackOutputUnusable:
    case Result::kPackListBad:
    case Result::kPackWriteFailed:
      return kExitPack;
    case Result::kLoginRejected:
      return kExitLogin;
    case Result::kNoIniFile:
    case Result::kNoAddress:
      return kExitIni;
    case Result::kConnectFailed:
      return kExitConnect;
    case Result::kReadFailed:
      return kExitRead;
    case Result::kSendFailed:
      return kExitSend;
    case Result::kCancelled:
    case Result::kCancelledAfterLast:
      return kExitInterrupted;  // only Ctrl-C stops a call here
  }
  return kExitFailed;  // a negative number no result names
}

std::span<const ExitRow> ExitRows() { return kExitRows; }

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. A backslash is not escaped
// either, so the result is for display and cannot be turned back into the original.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative and would count as below 0x20 without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // Four characters and the terminating NUL: a line feed becomes \x0A.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ErrnoReason() {
  char why[128];
  platform::ErrnoText(platform::LastErrno(), why, sizeof why);
  return why;
}

std::string LastStatusText() {
  // The search stops at the buffer's size, so a text that fills ErrorText without a NUL is taken
  // whole and nothing past it is read.
  const char* end = static_cast<const char*>(std::memchr(g_state.ErrorText, '\0', kErrorTextSize));
  std::string_view text(g_state.ErrorText, end != nullptr
                                               ? static_cast<std::size_t>(end - g_state.ErrorText)
                                               : static_cast<std::size_t>(kErrorTextSize));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return Printable(text);
}

int ReportInterrupted(const char* command, int signal_number) {
  std::fprintf(stderr, "plinkard: %s: interrupted\n", command);
  return 128 + signal_number;
}

bool ReceivedButNotConfirmed() {
  // The code at the start of each text ("[S2019]") tells them apart.
  const std::string_view text(g_state.ErrorText);
  for (const Msg m : {Msg::kRecvConfirmFailed, Msg::kRecvNotDurable}) {
    if (text.starts_with(std::string_view(MessageFormatOf(m)).substr(0, 7))) return true;
  }
  return false;
}

int ReportInterruptedNotConfirmed(const char* command, const std::string& output) {
  std::fprintf(stderr,
               "plinkard: %s: interrupted: %s holds the whole file received, but the server was "
               "not told and may offer it again\n",
               command, Printable(output).c_str());
  return kExitNotConfirmed;
}

int ReportFailure(const char* command, const char* step, int result, unsigned traits) {
  const int status = ExitFor(result, traits);
  const char* meaning = "";
  for (const ExitRow& row : kExitRows) {
    if (row.status == status) meaning = row.meaning;
  }
  std::fprintf(stderr, "plinkard: %s: %s failed, result %d (exit %d: %s)\n", command, step, result,
               status, meaning);
  const std::string text = LastStatusText();
  if (!text.empty()) std::fprintf(stderr, "plinkard: last status text: %s\n", text.c_str());
  // An ERRPKT with no block in the middle of an upload is the server
  // refusing to store it, which the library's text does not say.
  if (status == kExitStopped &&
      text.starts_with(std::string_view(MessageFormatOf(Msg::kResendNumberMissing)).substr(0, 7))) {
    std::fprintf(stderr,
                 "plinkard: %s: the server refused to store the file (it answered ERRPKT): "
                 "nothing was stored; its disk may be full or the file larger than it takes\n",
                 command);
  }
  return status;
}

}  // namespace plk::cli
