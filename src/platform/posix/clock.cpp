// Local time, the monotonic clock and sleeping on POSIX.
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace plk::platform {

LocalTime NowLocal() {
  // The zone is taken from TZ or the zone file once a process, before the
  // first stamp: localtime_r need not look at them at all, and a tzset for
  // every stamp would read the file each time. A host that changes TZ later
  // keeps the zone it started with.
  static const bool zone_set = [] {
    tzset();
    return true;
  }();
  static_cast<void>(zone_set);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm parts{};
  localtime_r(&secs, &parts);
  return LocalTime{parts.tm_year + 1900,
                   parts.tm_mon + 1,
                   parts.tm_mday,
                   parts.tm_hour,
                   parts.tm_min,
                   parts.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plk::platform
