// Local time and thread ids on Windows.
#include "platform/clock.h"

#include <windows.h>

namespace plk::platform {

LocalTime NowLocal() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth,  st.wDay,         st.wHour,
                   st.wMinute, st.wSecond, st.wMilliseconds};
}

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace plk::platform
