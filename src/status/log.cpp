// The activity log: one unbuffered text-mode write per entry, so nothing is
// held back when the host process ends.
#include "status/log.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {

void FormatStamp(std::span<char> out, const platform::LocalTime& t, bool display) {
  const int yy = ((t.year % 100) + 100) % 100;
  if (display) {
    FormatText(out, "%02d/%02d/%02d %02d:%02d:%02d", yy, t.month, t.day, t.hour, t.minute,
               t.second);
  } else {
    FormatText(out, "%02d%02d%02d%02d%02d%02d%03d", yy, t.month, t.day, t.hour, t.minute, t.second,
               t.millisecond);
  }
}

char* MakeStamp(char* dst, char display) {
  std::span<char> out(dst != nullptr ? dst : g_state.StampText, kStampTextSize);
  FormatStamp(out, platform::NowLocal(), display != 0);
  return g_state.StampText;
}

int WriteLog(const char* message) {
  LibraryState& s = g_state;
  if (s.LogFile == 0) return AsInt(Result::kFailed);
  if (message == nullptr) message = "";
  MakeStamp(s.StampText, 1);
  char entry[kLogEntrySize];
  std::size_t len = FormatText(entry, "%s %s", s.StampText, message);
  // Every entry ends its line, so the next one starts on a line of its own,
  // also after a message without a final line feed or one cut to fit.
  if (entry[len - 1] != '\n') {
    if (len < sizeof entry - 1) ++len;
    entry[len - 1] = '\n';
    entry[len] = '\0';
  }
  if (platform::WriteText(s.LogFile, entry, len) < 0) std::perror("write error\n");
  return 0;
}

int OpenLog(const char* log_path) {
  namespace pf = platform;
  // A further call replaces the log: the earlier descriptor is closed, so a
  // host that names a new log every day does not leak one descriptor a day.
  const int previous = g_state.LogFile;
  g_state.LogFile = 0;
  int fd = -1;
  if (log_path != nullptr) {
    const unsigned text_rw = pf::kOpenRead | pf::kOpenWrite | pf::kOpenAppend | pf::kOpenText;
    fd = pf::OpenFile(log_path, text_rw | pf::kOpenCreate | pf::kOpenExclusive, pf::kUserReadWrite);
    if (fd < 0) fd = pf::OpenFile(log_path, text_rw);
    if (fd == 0) {
      // 0 means "no log"; a host that closed its standard input could get it.
      const int again = pf::OpenFile(log_path, text_rw);
      pf::CloseFile(0);
      fd = again;
    }
  }
  const int open_error = fd <= 0 ? pf::LastErrno() : 0;
  if (previous > 0 && previous != fd) pf::CloseFile(previous);
  if (fd <= 0) {
    // Said to the host alone: there is no log to write it to, and
    // ErrorText stays as it was.
    if (log_path == nullptr) {
      ReportWithoutStatus<Msg::kLogNoPath>(0);
    } else {
      char why[128];
      pf::ErrnoText(open_error, why, sizeof why);
      ReportWithoutStatus<Msg::kLogOpenFailed>(0, log_path, static_cast<const char*>(why));
    }
    return AsInt(Result::kFailed);
  }
  g_state.LogFile = fd;
  return 0;
}

}  // namespace plk
