// System error texts on Windows.
#include "platform/errors.h"

#include <errno.h>
#include <string.h>
#include <windows.h>

#include <cstdio>

namespace plk::platform {

// Turns the thread's last Win32 error, or an errno value passed in, into text in the caller's
// buffer, and lets callers read or set either number.
bool LastSystemErrorText(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return false;
  DWORD code = GetLastError();
  // With IGNORE_INSERTS, placeholders such as %1 stay in the text, as no arguments are passed to
  // fill them.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0x0400, buf, static_cast<DWORD>(size), nullptr);
  if (n == 0) return false;
  buf[size - 1] = '\0';
  return true;
}

void ErrnoText(int errno_value, char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  if (strerror_s(buf, size, errno_value) != 0) buf[0] = '\0';
  buf[size - 1] = '\0';
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

void SetLastSystemError(int number) { SetLastError(static_cast<DWORD>(number)); }

int LastErrno() { return errno; }

void SetLastErrno(int errno_value) { errno = errno_value; }

}  // namespace plk::platform
