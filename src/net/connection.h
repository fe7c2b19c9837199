// Opening the one server connection (connect and log in) and closing it.
// fnOpenSocket and fnCloseSocket are exported (include/plinkard.h).
#pragma once

#include <cstdint>
#include <span>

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

// Starts the socket library once per process, closes a previous connection
// that is still open, makes a non-blocking socket in ConnectionSocket,
// resolves server, connects to server:port, waits for the connection, sends
// the login request and checks for "RIGHTX". 0, or -1, -9, -21, -22 with
// ErrorCode and ErrorText telling why; ErrorText holds "connect to ...
// success\n" on success. A socket it made stays in ConnectionSocket, open,
// whatever the outcome: fnCloseSocket or the next call closes it.
// The server is reached over TLS when a command-line host named TLS
// settings for every connection (net/tls_settings.h) or, failing that, when
// the ini file has a [tls:<server>] section that says so; a value there that
// cannot be used fails the call with -1 and an S0013 text before any socket
// is made.
int ConnectAndLogin(const char* user_id, const char* password, const char* server,
                    std::uint16_t port);

// ConnectAndLogin with the TLS settings given (nullptr or not enabled: a
// plain connection), unless a command-line host's settings stand for every
// connection. Under TLS the handshake runs after the connect, within what
// the connect time-out has left, and a failed one gives -1 with an S0014 to
// S0026 text; ConnectionTls then holds the session until fnCloseSocket,
// which sends close_notify.
int ConnectAndLoginWith(const char* user_id, const char* password, const char* server,
                        std::uint16_t port, const TlsSettings* tls);

// The first readable plinkard.ini: the current directory's, else the one
// beside the host program. False when there is none.
bool FindIniFile(std::span<char> path);

// Closes ConnectionSocket if it is still open, without a shutdown. Safe to
// call any number of times.
void CloseConnectionIfOpen();

// For a command-line host's Ctrl-C: shuts the open connection down both
// ways, so whatever the library waits for on it ends at once and the call
// under way fails as after the server's close, cleaning up as it does then
// (a download removes its temporary file). Safe in a signal handler and from
// another thread (a console control handler); does nothing when no
// connection is open. None of the exported functions reach it.
void InterruptConnection();

}  // namespace plk
