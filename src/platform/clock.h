// Local wall-clock time and thread identity.
#pragma once

namespace plk::platform {

struct LocalTime {
  int year;  // full year, e.g. 2026
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59 (60 on a leap second where the system reports one)
  int millisecond;  // 0..999
};

LocalTime NowLocal();

// The calling thread's id (GetCurrentThreadId; gettid on Linux).
unsigned long CurrentThreadId();

// The calling process's id (GetCurrentProcessId; getpid).
unsigned long CurrentProcessId();

}  // namespace plk::platform
