// System error numbers and their texts.
#pragma once

#include <cstddef>

namespace plk::platform {

// Writes the system's text for the calling thread's last system error
// (GetLastError on Windows, errno on POSIX) into buf, cut to size bytes and
// always terminated. Returns false and leaves buf untouched when the system
// has no text for the number.
bool LastSystemErrorText(char* buf, std::size_t size);

// The C library's text for an errno value (what strerror gives), cut to
// size bytes and always terminated.
void ErrnoText(int errno_value, char* buf, std::size_t size);

// The calling thread's last system error number (GetLastError; errno on
// POSIX).
int LastSystemError();

// Sets the calling thread's last system error (SetLastError; errno on POSIX).
void SetLastSystemError(int number);

// The calling thread's errno.
int LastErrno();

}  // namespace plk::platform
