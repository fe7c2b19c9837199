// Local time and thread ids on POSIX.
#include "platform/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace plk::platform {

LocalTime NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm parts{};
  localtime_r(&secs, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1,  parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,       parts.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace plk::platform
