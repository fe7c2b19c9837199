// errno and its texts, and the one table that maps errno to the Windows
// Sockets numbering the library's messages use.
#include "platform/errors.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>

#include <cstdio>

#include "platform/posix/error_map.h"
#include "platform/sockets.h"

namespace plk::platform {
namespace {

struct ErrnoMapping {
  int errno_value;
  int winsock;
};

// Every name of the status table that has a POSIX counterpart.
constexpr ErrnoMapping kErrnoToWinsock[] = {
    {EINTR, 10004},        {EACCES, 10013},          {EPERM, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},          {EMFILE, 10024},
    {ENFILE, 10024},       {EWOULDBLOCK, 10035},     {EAGAIN, 10035},
    {EINPROGRESS, 10035},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EBADF, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},      {ENOBUFS, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {EPIPE, 10058},
    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

}  // namespace

int SocketErrorFromErrno(int errno_value) {
  for (const auto& m : kErrnoToWinsock) {
    if (m.errno_value == errno_value) return m.winsock;
  }
  return errno_value;
}

int LastSocketError() { return SocketErrorFromErrno(errno); }

void SetLastSocketError(int winsock_number) {
  for (const auto& m : kErrnoToWinsock) {
    if (m.winsock == winsock_number) {
      errno = m.errno_value;
      return;
    }
  }
  errno = winsock_number;
}

int LastSystemError() { return errno; }

void SetLastSystemError(int number) { errno = number; }

int SocketErrorFromLookup(int eai_value, int errno_value) {
  switch (eai_value) {
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_SYSTEM: return SocketErrorFromErrno(errno_value);
    default: return 11003;
  }
}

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

int LastErrno() { return errno; }

}  // namespace plk::platform
