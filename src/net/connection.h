// Opening the server connection (connect and log in) and closing it:
// OpenSocket and CloseConnection are fnOpenSocket and fnCloseSocket
// (include/plinkard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "state/library_state.h"

namespace plk {

struct TlsSettings;

inline constexpr std::uint16_t kIniServerPort = 6600;
inline constexpr char kIniFileName[] = "plinkard.ini";
inline constexpr char kIniSection[] = "main";
inline constexpr int kIniValueSize = 50;  // at most 49 characters of address
inline constexpr int kIniPathSize = 256;

// The login request: token, user id field, password field; no terminator.
inline constexpr int kLoginUserOffset = 8;
inline constexpr int kLoginUserSize = 15;
inline constexpr int kLoginPasswordOffset = 23;
inline constexpr int kLoginPasswordSize = 10;
inline constexpr int kLoginRequestSize = 33;
inline constexpr int kLoginAnswerSize = 8;

// fnOpenSocket on c: the server's address from key PIA, PLA, TIA or TLA
// (selector 1 to 4) of plinkard.ini, then ConnectAndLogin on the fixed port
// with the TLS settings of that key's [tls:KEY] section.
int OpenSocket(Connection& c, const char* user_id, const char* password, int address_selector);

// Starts the socket library once per process, closes a previous connection
// that is still open, makes a non-blocking socket in c, resolves server,
// connects to server:port, waits for the connection, sends the login
// request and checks for "RIGHTX". 0, or -1, -9, -21, -22 with ErrorCode
// and ErrorText telling why; ErrorText holds "connect to ... success\n" on
// success. A socket it made stays in c, open, whatever the outcome:
// CloseConnection or the next call closes it.
// The server is reached over TLS as ChooseTls says for its [tls:<server>]
// section; a value there that cannot be used fails the call with -1 and an
// S0013 text before any socket is made.
int ConnectAndLogin(Connection& c, const char* user_id, const char* password, const char* server,
                    std::uint16_t port);

// ConnectAndLogin with the TLS settings given (not enabled: a plain
// connection). Under TLS the handshake runs after the connect, within what
// the connect time-out has left, and a failed one gives -1 with an S0014 to
// S0026 text; c.Tls then holds the session until CloseConnection, which
// sends close_notify. A connection that failed is marked not usable.
int ConnectAndLoginWith(Connection& c, const char* user_id, const char* password,
                        const char* server, std::uint16_t port, const TlsSettings& tls);

// The one place that decides which TLS settings a connection uses: a
// command-line host's settings for every connection (net/tls_settings.h)
// when it named some; else the settings given, when given; else, for a
// section name, section "tls:<section>" of the ini file at ini_path (of the
// first readable plinkard.ini when ini_path is nullptr), read into
// *from_ini; else, or without an ini file, a plain connection. nullptr, with
// ErrorCode 0 and an S0013 text, when that section cannot be used.
const TlsSettings* ChooseTls(const TlsSettings* given, const char* ini_path, const char* section,
                             TlsSettings* from_ini);

// The first readable plinkard.ini: the current directory's, else the one
// beside the host program; or the file a command-line host named. False
// when there is none (or the named one cannot be read).
bool FindIniFile(std::span<char> path);

// For a command-line host, which has a search of its own (an option, the
// user's configuration folder): path is the ini file every later call
// reads, in place of the search; nullptr gives the search back. No
// exported function reaches it.
void UseIniFileForHost(const char* path);

// Closes c's socket if it is still open, without a shutdown. Safe to call
// any number of times.
void CloseConnectionIfOpen(Connection& c);

// fnCloseSocket: ends the TLS session with close_notify, shuts the socket
// down for sending and closes it. 0, or the socket error number of a failed
// shutdown (10038 when c is not open).
int CloseConnection(Connection& c);

// For a command-line host (and the tests and benchmarks), on the library's
// one connection; none of the exported functions reach them.

// ConnectAndLogin and ConnectAndLoginWith (tls nullptr: a plain
// connection) on the process-wide connection.
int ConnectAndLogin(const char* user_id, const char* password, const char* server,
                    std::uint16_t port);
int ConnectAndLoginWith(const char* user_id, const char* password, const char* server,
                        std::uint16_t port, const TlsSettings* tls);

// CloseConnectionIfOpen on the process-wide connection.
void CloseConnectionIfOpen();

// Whether the open connection runs over TLS: true with its protocol and
// cipher described in text (cut to size). *session tells connections apart
// (nullptr without an open TLS session), so that a host can tell each once.
bool DescribeConnectionTls(char* text, std::size_t size, const void** session);

}  // namespace plk
