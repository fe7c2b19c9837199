// Error numbers and their texts. A failing platform call leaves its reason
// in one of three numberings, and its comment says which:
//   - errno: the C library's numbers (ENOENT, ENOSPC, ...), on both
//     backends: every call of platform/files.h. Read with LastErrno, and
//     put into words with ErrnoText.
//   - the system's last error: GetLastError on Windows, errno on POSIX:
//     platform/thread.h, platform/process.h, platform/dynlib.h. Read with
//     LastSystemError, and put into words with LastSystemErrorText.
//   - Windows Sockets numbers (10054, 11001, ...), on both backends:
//     platform/sockets.h. Read with LastSocketError; the status table holds
//     their texts.
// The calls of platform/clock.h, platform/paths.h and platform/ini.h report
// no number.
// A caller formats a failure with the text function of the numbering that
// the failed call set; the other numberings may hold anything, a stale
// number of an earlier call among it.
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

// Sets the calling thread's errno, so a caller can keep a failure's number
// across a clean-up that may change it.
void SetLastErrno(int errno_value);

}  // namespace plk::platform
