// TLS alert numbers as both TLS backends read them.
#pragma once

namespace plk::platform {

// The alerts a server sends when it does not accept the client's
// certificate, or wanted one: bad, unsupported, revoked, expired, unknown,
// of an unknown CA, access denied, certificate required.
inline bool IsClientCertAlert(int alert) {
  switch (alert) {
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 49:
    case 116:
      return true;
    default:
      return false;
  }
}

}  // namespace plk::platform
