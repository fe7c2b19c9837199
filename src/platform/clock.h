// Local wall-clock time, a monotonic clock for bounding waits, and sleeping.
// Nothing here fails or sets an error number.
#pragma once

#include <cstdint>

namespace plk::platform {

struct LocalTime {
  int year;         // full year, e.g. 2026
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..59 (60 on a leap second where the system reports one)
  int millisecond;  // 0..999
};

LocalTime NowLocal();

// Milliseconds from a monotonic clock, for bounding waits.
std::int64_t MonotonicMilliseconds();

// Sleeps the calling thread.
void SleepMilliseconds(int ms);

}  // namespace plk::platform
