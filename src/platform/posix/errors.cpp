// errno and its texts.
#include "platform/errors.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

namespace plk::platform {

bool LastSystemErrorText(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return false;
  ErrnoText(errno, buf, size);
  return true;
}

void ErrnoText(int errno_value, char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  // The GNU strerror_r may return a static text instead of filling buf.
  char local[256];
  local[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(errno_value, local, sizeof local);
#else
  const char* text = strerror_r(errno_value, local, sizeof local) == 0 ? local : "";
#endif
  std::snprintf(buf, size, "%s", text != nullptr ? text : "");
}

int LastSystemError() { return errno; }

void SetLastSystemError(int number) { errno = number; }

int LastErrno() { return errno; }

void SetLastErrno(int errno_value) { errno = errno_value; }

}  // namespace plk::platform
