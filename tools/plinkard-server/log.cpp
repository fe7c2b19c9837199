// Writing the server's log lines.
#include "plinkard-server/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plk::server {

namespace {

// Turns each call into one complete text line and passes it on through a shared buffer. Filtering
// and formatting run on the caller's stack without the lock. The line then joins pending_ under
// mutex_, and a thread that finds no write under way becomes the writer until the buffer is empty.
// Reopen waits for that writer before it swaps the descriptor. Open sets the level, path and
// descriptor without locking, so it has to finish before other threads log.
constexpr struct {
  LogLevel level;
  const char* name;
} kLevels[] = {{LogLevel::kError, "error"},
               {LogLevel::kWarning, "warning"},
               {LogLevel::kInfo, "info"},
               {LogLevel::kDebug, "debug"}};

// Whether stderr is the stream that JOURNAL_STREAM ("DEVICE:INODE") names:
// a child of the service whose stderr went elsewhere inherits the variable
// but not the stream.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The trailing %c catches leftover text: "8:123" converts two fields and passes, "8:123x"
  // converts three and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  return ::fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  for (const auto& l : kLevels) {
    if (l.level == level) return l.name;
  }
  return "?";
}

// Matches the exact lower-case name; *level keeps its old value when false is returned.
bool ParseLogLevel(std::string_view name, LogLevel* level) {
  for (const auto& l : kLevels) {
    if (name == l.name) {
      *level = l.level;
      return true;
    }
  }
  return false;
}

bool Log::Open(const std::string& path, LogLevel level, std::string* error) {
  level_ = level;
  if (path.empty()) {
    journal_ = StderrIsJournal();
    return true;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open log file " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  file_.Reset(fd);
  fd_ = fd;
  return true;
}

void Log::Reopen() {
  if (path_.empty()) {
    Line(0, "no log file to reopen: the log goes to stderr");
    return;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    Warning(0, "cannot reopen log file %s: %s; the log stays where it was", path_.c_str(),
            std::strerror(err));
    return;
  }
  {
    // The descriptor a write under way uses stays open until it is done.
    std::unique_lock<std::mutex> lock(mutex_);
    // Reset closes the old descriptor, and its number could then be reused while the writer still
    // holds a copy of it.
    written_.wait(lock, [&] { return !writing_; });
    file_.Reset(fd);
    fd_ = fd;
  }
  // Logged only after the block has released mutex_, because LineV takes it again and it is not
  // recursive.
  Line(0, "log file %s reopened", path_.c_str());
}

void Log::Line(unsigned conn, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LineV(LogLevel::kInfo, conn, format, args);
  va_end(args);
}

void Log::Warning(unsigned conn, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LineV(LogLevel::kWarning, conn, format, args);
  va_end(args);
}

void Log::Error(unsigned conn, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LineV(LogLevel::kError, conn, format, args);
  va_end(args);
}

void Log::LineV(LogLevel level, unsigned conn, const char* format, va_list args) {
  // Lower numbers are more severe: at kInfo (6) a warning (4) passes and a debug line (7) is
  // dropped.
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  char line[kLineSize];
  int n = 0;
  if (journal_) {
    n = std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level));
  } else {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // The date, time to the second and zone, made once a second per
    // thread: localtime_r takes a lock of the C library's on every call.
    thread_local time_t last_second = -1;
    thread_local char second_text[80] = "";
    thread_local char zone_text[16] = "";
    if (tv.tv_sec != last_second) {
      tm t{};
      ::localtime_r(&tv.tv_sec, &t);
      std::snprintf(second_text, sizeof second_text, "%04d-%02d-%02d %02d:%02d:%02d",
                    t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      std::strftime(zone_text, sizeof zone_text, "%z", &t);
      last_second = tv.tv_sec;
    }
    n = std::snprintf(line, sizeof line, "%s.%03d %s %s ", second_text,
                      static_cast<int>(tv.tv_usec / 1000), zone_text, LogLevelName(level));
  }
  n += conn == 0 ? std::snprintf(line + n, sizeof line - n, "[server] ")
                 : std::snprintf(line + n, sizeof line - n, "[#%u] ", conn);
  // vsnprintf returns the length the full text would need, so n can pass the buffer: a prefix of
  // 50 and a text of 2000 give 2050, cut to 1022, and 1023 bytes go out with the line feed.
  const int body = std::vsnprintf(line + n, sizeof line - n, format, args);
  if (body > 0) n += body;
  // A cut line still ends with its line feed.
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  std::unique_lock<std::mutex> lock(mutex_);
  // An idle log never waits here, since no writer would be there to wake it. The buffer can pass
  // kMaxPending by less than one line.
  written_.wait(lock, [&] { return !writing_ || pending_.size() < kMaxPending; });
  pending_.append(line, static_cast<std::size_t>(n));
  if (writing_) return;  // the thread that writes takes it along
  writing_ = true;
  while (!pending_.empty()) {
    std::string batch;
    batch.swap(pending_);
    // Copied under the lock, as Reopen may change fd_ between batches but not while writing_ is
    // set.
    const int fd = fd_;
    lock.unlock();
    for (std::size_t done = 0; done < batch.size();) {
      const ssize_t w = ::write(fd, batch.data() + done, batch.size() - done);
      if (w < 0 && errno == EINTR) continue;
      // Any failure but EINTR gives up the rest of this batch; the outer loop goes on with what
      // gathered meanwhile.
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    lock.lock();
    // The swap made room, so waiting callers may append; Reopen keeps waiting until writing_ is
    // cleared.
    written_.notify_all();
  }
  writing_ = false;
  written_.notify_all();
}

std::string Printable(std::string_view bytes, std::size_t max) {
  std::string out;
  const std::size_t shown = bytes.size() < max ? bytes.size() : max;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so a client that sends the four characters \x0A shows as
    // \x5Cx0A, distinct from a real line feed.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (shown < bytes.size()) out += "...";
  return out;
}

}  // namespace plk::server
