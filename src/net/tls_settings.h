// Which servers are reached over TLS, and with what: the [tls:NAME]
// sections of plinkard.ini, or the settings a command-line host gives for
// every connection.
//
//   [tls:PIA]                  the server of key PIA (fnOpenSocket and the
//   TLS = yes                  jobs that go through it); [tls:PLA], [tls:TIA],
//   CAFile = C:\edi\ca.pem     [tls:TLA] likewise
//   CrlFile = C:\edi\ca.crl
//   ServerName = edi.example.com
//   ClientCert = C:\edi\me.p12
//   KeyPasswordFile = C:\edi\me.pass
//
//   [tls:edi.example.com]      a direct-address job's server, by the address
//   TLS = yes                  text the host passes
//
// A missing section, a missing TLS key or TLS = no mean a plain connection,
// exactly as without any of this.
#pragma once

#include <cstddef>

#include "platform/files.h"

namespace plk {

inline constexpr std::size_t kTlsPathSize = platform::kMaxPathLength + 1;
// A DNS name has at most 253 characters.
inline constexpr std::size_t kTlsNameSize = 256;
// The key password, read from its file at the handshake and wiped after it.
inline constexpr std::size_t kTlsPasswordSize = 256;

struct TlsSettings {
  bool enabled;
  char ca_file[kTlsPathSize];            // "": the system's trust store
  char crl_file[kTlsPathSize];           // "": no revocation check
  char server_name[kTlsNameSize];        // "": the server address itself
  char client_cert[kTlsPathSize];        // "": none offered
  char client_key[kTlsPathSize];         // "": in client_cert, or none
  char key_password_file[kTlsPathSize];  // "": the key has no password
};

// Reads section "tls:<name>" of the ini file at ini_path into *out. false
// when a value cannot be used (a TLS value other than yes/no, on/off,
// true/false, 1/0, or a path or name too long for its buffer, which is
// refused rather than cut into another file's name); *bad_key then names
// the key. A section that does not exist leaves TLS off.
bool ReadTlsSettings(const char* ini_path, const char* name, TlsSettings* out,
                     const char** bad_key);

// ReadTlsSettings for a connection about to be made: false with ErrorCode 0
// and the status text naming the section and the key that cannot be used.
bool ReadTlsSection(const char* ini_path, const char* name, TlsSettings* out);

// A command-line host's settings for every connection, in place of the ini
// file's (nullptr: the ini file's again). The settings are copied. None of
// the exported functions reach it.
void SetTlsForAllConnections(const TlsSettings* settings);

// The settings SetTlsForAllConnections gave, or nullptr.
const TlsSettings* TlsForAllConnections();

// Reads the first line of a key password file into password (at most
// size - 1 characters, the line end dropped). false when the file cannot be
// read or its line does not fit; password is then wiped.
bool ReadKeyPassword(const char* path, char* password, std::size_t size);

// Overwrites a secret so that no copy of it outlives its use, in a way the
// compiler does not drop as a dead store.
void WipeSecret(void* data, std::size_t size);

}  // namespace plk
