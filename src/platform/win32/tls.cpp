// TLS client sessions on Windows: not available in this build. Every
// session fails at its set-up, so a host that asks for TLS is told so and
// nothing is ever sent in the clear in its place.
#include "platform/tls.h"

#include <cstring>

namespace plk::platform {
namespace {

constexpr char kNoTls[] = "TLS is not available in this build";

void CopyCut(char* dst, std::size_t size, const char* src) {
  if (size == 0) return;
  std::size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

TlsSession* TlsConnect(SocketHandle, const TlsConfig&, int, TlsFailure* failure) {
  *failure = TlsFailure::kSetup;
  return nullptr;
}

int TlsSend(TlsSession*, const unsigned char*, int) {
  SetLastSocketError(kTlsFailedNumber);
  return -1;
}

int TlsRecv(TlsSession*, unsigned char*, int) {
  SetLastSocketError(kTlsFailedNumber);
  return -1;
}

bool TlsHasBuffered(TlsSession*) { return false; }

void TlsDescribe(TlsSession*, char* buf, std::size_t size) { CopyCut(buf, size, ""); }

void TlsFailureText(char* buf, std::size_t size) { CopyCut(buf, size, kNoTls); }

TlsFailure TlsLastFailure() { return TlsFailure::kSetup; }

void TlsShutdown(TlsSession*, int) {}

void TlsFree(TlsSession*) {}

}  // namespace plk::platform
