// The server's log: one plain line per event, stamped with the local time
// and its zone, its level and the connection it concerns, written whole so
// that the lines of
// concurrent connections never mix. While one connection's thread writes,
// the lines of the others gather behind it and go in its next write, so
// that many connections do not queue for one write each.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace plk::server {

// The levels as syslog's priorities, which the journal reads.
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// "error", "warning", "info", "debug".
const char* LogLevelName(LogLevel level);
// The level of such a name; false when it is none.
bool ParseLogLevel(std::string_view name, LogLevel* level);

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() = default;

  // Appends to the file at path, or writes to stderr when path is empty:
  // when stderr is the journal's stream (JOURNAL_STREAM names it), each
  // line begins with its priority as "<N>" and has no time, which the
  // journal adds. Lines below level are left out. false with *error set
  // when the file cannot be opened.
  bool Open(const std::string& path, LogLevel level, std::string* error);
  bool ToJournal() const { return journal_; }

  // Opens the file at the path of Open again and goes on writing there, so
  // that a log rotated away is let go; the old file stays in use when the
  // new one cannot be opened. Logs which it was either way. Nothing to do
  // when the log goes to stderr.
  void Reopen();

  // "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ LEVEL [#conn] text" (conn 0:
  // "[server]"), cut at kLineSize. Texts that came from a client must pass
  // through Printable. Line is at level info.
  void Line(unsigned conn, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Warning(unsigned conn, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Error(unsigned conn, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LineV(unsigned conn, const char* format, va_list args) {
    LineV(LogLevel::kInfo, conn, format, args);
  }
  void LineV(LogLevel level, unsigned conn, const char* format, va_list args);

  static constexpr int kLineSize = 1024;
  // Lines gathered behind a write beyond this make their writers wait.
  static constexpr std::size_t kMaxPending = 256 * 1024;

 private:
  std::mutex mutex_;  // guards what follows but path_
  std::condition_variable written_;
  std::string pending_;
  bool writing_ = false;  // a thread writes outside the lock
  std::string path_;
  platform::FileDescriptor file_;  // none while the log goes to stderr
  int fd_ = 2;
  LogLevel level_ = LogLevel::kInfo;
  bool journal_ = false;
};

// Client bytes made safe for a log line: printable ASCII stays, everything
// else (line feeds, NUL, bytes above 126) becomes \xNN; at most max bytes
// are shown, then "...".
std::string Printable(std::string_view bytes, std::size_t max = 80);

}  // namespace plk::server
