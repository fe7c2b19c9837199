// Connect and log in; close.
#include "net/connection.h"

#include <array>
#include <cstring>

#include "net/socket_io.h"
#include "net/tls_name.h"
#include "net/tls_settings.h"
#include "net/tokens.h"
#include "platform/clock.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace platform::wsa;

// What the dotted-address conversion gives for a text that is not one.
constexpr std::uint32_t kNotDotted = 0xFFFFFFFFu;

// Copies at most width bytes of text into the field; the rest stays blank,
// so a long user id never runs on into the password field.
void PutField(std::span<unsigned char> field, const char* text) {
  std::size_t n = std::strlen(text);
  if (n > field.size()) n = field.size();
  std::memcpy(field.data(), text, n);
}

std::array<unsigned char, kLoginRequestSize> BuildLoginRequest(const char* user_id,
                                                               const char* password) {
  std::array<unsigned char, kLoginRequestSize> req;
  req.fill(' ');
  PutToken(req.data(), Token::kLoginRequest);
  PutField(std::span(req).subspan(kLoginUserOffset, kLoginUserSize), user_id);
  PutField(std::span(req).subspan(kLoginPasswordOffset, kLoginPasswordSize), password);
  return req;
}

// Stores the last socket error and returns its "[C%d]:%s" text.
const char* StoreSocketError() {
  g_state.ErrorCode = platform::LastSocketError();
  return WinsockErrorText(g_state.ErrorCode);
}

}  // namespace

void CloseConnectionIfOpen(Connection& c) {
  platform::TlsFree(c.Tls);
  c.Tls = nullptr;
  if (!c.Open) return;
  c.Open = false;
  // A stop may be about to shut it down: its number must not be free yet.
  PublishCancelSocket(platform::kInvalidSocket);
  platform::CloseSocket(c.Socket);
}

namespace {
// The command-line host's own choice; the library's hosts never set it.
char g_host_ini[kIniPathSize];
}  // namespace

void UseIniFileForHost(const char* path) {
  g_host_ini[0] = '\0';
  if (path != nullptr) CopyText(g_host_ini, path);
}

bool FindIniFile(std::span<char> path) {
  if (g_host_ini[0] != '\0') {
    if (std::strlen(g_host_ini) + 1 > path.size()) return false;
    CopyText(path, g_host_ini);
    return platform::IsReadableFile(path.data());
  }
  if (platform::PathInCurrentDirectory(path, kIniFileName) &&
      platform::IsReadableFile(path.data())) {
    return true;
  }
  return platform::PathBesideHostProgram(path, kIniFileName) &&
         platform::IsReadableFile(path.data());
}

namespace {

// Starts the socket layer once per process: false with the text set.
bool StartSocketsOnce() {
  LibraryState& st = g_state;
  if (st.WinsockStarted != 0) return true;
  const int r = platform::StartSockets();
  if (r != 0) {
    st.ErrorCode = r;
    SetErrorText<Msg::kStartupFailed>(WinsockErrorText(st.ErrorCode));
    return false;
  }
  st.WinsockStarted = 1;
  return true;
}

// Looks the server's address up: false with the text set. A lookup that may
// succeed later still lets a dotted address through; anything else would be
// taken as the broadcast address INADDR_NONE stands for, which is never a
// server.
bool LookUpServer(const char* server, std::uint32_t* address) {
  LibraryState& st = g_state;
  const int lookup = platform::LookupIPv4(server, address);
  if (lookup == 0) return true;
  st.ErrorCode = lookup;
  if (lookup == kTryAgain) *address = platform::ParseDottedIPv4(server);
  if (lookup == kHostNotFound) {
    SetErrorText<Msg::kHostNotFound>(server);
    return false;
  }
  if (lookup != kTryAgain || *address == kNotDotted) {
    SetErrorText<Msg::kHostLookupError>(server, WinsockErrorText(st.ErrorCode));
    return false;
  }
  return true;
}

// Connects the non-blocking socket and waits until the connect has an
// outcome: writable when it succeeded, an error (the exception set on
// Windows) when it failed. false with the text set.
bool ConnectAndWait(platform::SocketHandle s, std::uint32_t address, std::uint16_t port,
                    const char* server) {
  LibraryState& st = g_state;
  if (platform::ConnectIPv4(s, address, port) != 0) {
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode != kWouldBlock) {
      SetErrorText<Msg::kConnectError>(server, WinsockErrorText(st.ErrorCode));
      return false;
    }
  }
  st.ErrorCode = 0;
  // A shutdown before the connect began did nothing to the socket.
  StopIfCancelled();
  const std::int64_t started = platform::MonotonicMilliseconds();
  for (;;) {
    // In slices, so that a stop is seen also where a shutdown does not end
    // the wait for a connect (wine).
    if (CancelTaken()) {
      st.ErrorCode = kInterrupted;
      SetErrorText<Msg::kSelectFailed>(WinsockErrorText(st.ErrorCode));
      return false;
    }
    const std::int64_t left =
        TimeoutMs(Timeout::kConnect) - (platform::MonotonicMilliseconds() - started);
    const int slice = static_cast<int>(left < kStopLookMs ? (left > 0 ? left : 0) : kStopLookMs);
    platform::SocketWait r = platform::WaitWritableOrError(s, slice);
    if (r == platform::SocketWait::kTimedOut && left > slice) continue;
    if (r == platform::SocketWait::kTimedOut) {
      SetErrorText<Msg::kWriteUnavailable>(server);
      return false;
    }
    if (r == platform::SocketWait::kReady) break;
    st.ErrorCode = platform::LastSocketError();
    if (st.ErrorCode != kInterrupted) {
      SetErrorText<Msg::kSelectFailed>(WinsockErrorText(st.ErrorCode));
      return false;
    }
    // An interrupted wait tells nothing about the connect: wait again.
    st.ErrorCode = 0;
  }
  int outcome = 0;
  if (platform::PendingSocketError(s, &outcome) != 0) outcome = platform::LastSocketError();
  if (outcome != 0) {
    st.ErrorCode = outcome;
    SetErrorText<Msg::kConnectError>(server, WinsockErrorText(st.ErrorCode));
    return false;
  }
  return true;
}

// The "[S00xx]" text and ErrorCode of a handshake that failed: the socket's
// own number for a socket failure, 10060 for the time-out, 10054 for the
// server's close, 10053 for every failure of TLS itself.
void ReportTlsFailure(platform::TlsFailure failure, int socket_number, const char* server,
                      const TlsSettings& tls, const char* name) {
  LibraryState& st = g_state;
  char detail[128];
  platform::TlsFailureText(detail, sizeof detail);
  using F = platform::TlsFailure;
  st.ErrorCode = platform::kTlsFailedNumber;
  switch (failure) {
    case F::kSocket:
      st.ErrorCode = socket_number != 0 ? socket_number : platform::kTlsFailedNumber;
      SetErrorText<Msg::kTlsSocket>(server, WinsockErrorText(st.ErrorCode));
      return;
    case F::kTimedOut:
      st.ErrorCode = kTimedOut;
      SetErrorText<Msg::kTlsTimedOut>(server);
      return;
    case F::kPeerClosed:
      st.ErrorCode = kReset;
      SetErrorText<Msg::kTlsPeerClosed>(server);
      return;
    case F::kCaFile:
      SetErrorText<Msg::kTlsCaFile>(server, tls.ca_file, detail);
      return;
    case F::kCrlFile:
      SetErrorText<Msg::kTlsCrlFile>(server, tls.crl_file, detail);
      return;
    case F::kClientCert:
      SetErrorText<Msg::kTlsClientCert>(server, tls.client_cert, detail);
      return;
    case F::kClientKey:
      SetErrorText<Msg::kTlsClientKey>(server, tls.client_key, detail);
      return;
    case F::kNotTls:
      SetErrorText<Msg::kTlsNotTls>(server, detail);
      return;
    case F::kUntrusted:
      SetErrorText<Msg::kTlsUntrusted>(server, detail);
      return;
    case F::kRevoked:
      SetErrorText<Msg::kTlsRevoked>(server, detail);
      return;
    case F::kExpired:
      SetErrorText<Msg::kTlsExpired>(server, detail);
      return;
    case F::kNameMismatch:
      SetErrorText<Msg::kTlsNameMismatch>(server, name, detail);
      return;
    case F::kClientCertRefused:
      SetErrorText<Msg::kTlsClientCertRefused>(server, detail);
      return;
    case F::kHandshake:
    case F::kProtocol:
      SetErrorText<Msg::kTlsHandshake>(server, detail);
      return;
    case F::kNone:
    case F::kSetup:
      break;
  }
  SetErrorText<Msg::kTlsSetup>(server, detail);
}

const char* Given(const char* text) { return text[0] != '\0' ? text : nullptr; }

// Runs the TLS handshake on the connection's socket, connected to address,
// within what is left of the connect time-out: 0 with the session in c.Tls,
// or -1 with the text set.
int StartTls(Connection& c, const char* server, std::uint32_t address, const TlsSettings& tls,
             std::int64_t connect_started) {
  LibraryState& st = g_state;
  char name[kTlsNameSize];
  if (!NameToVerify(tls.server_name, server, address, name)) {
    st.ErrorCode = platform::kTlsFailedNumber;
    SetErrorText<Msg::kTlsAmbiguousAddress>(server,
                                            tls.server_name[0] != '\0' ? tls.server_name : server);
    return AsInt(Result::kFailed);
  }
  char password[kTlsPasswordSize] = {};
  if (tls.key_password_file[0] != '\0' &&
      !ReadKeyPassword(tls.key_password_file, password, sizeof password)) {
    st.ErrorCode = 0;
    SetErrorText<Msg::kTlsKeyPassword>(server, tls.key_password_file);
    return AsInt(Result::kFailed);
  }
  platform::TlsConfig config;
  config.server_name = name;
  config.ca_file = Given(tls.ca_file);
  config.crl_file = Given(tls.crl_file);
  config.client_cert = Given(tls.client_cert);
  config.client_key = Given(tls.client_key);
  config.key_password = tls.key_password_file[0] != '\0' ? password : nullptr;
  const std::int64_t spent = platform::MonotonicMilliseconds() - connect_started;
  const std::int64_t limit = TimeoutMs(Timeout::kConnect);
  const int left = spent >= limit ? 1 : static_cast<int>(limit - spent);
  platform::TlsFailure failure = platform::TlsFailure::kNone;
  platform::TlsSession* session = platform::TlsConnect(c.Socket, config, left, &failure);
  const int number = session == nullptr ? platform::LastSocketError() : 0;
  WipeSecret(password, sizeof password);
  if (session == nullptr) {
    ReportTlsFailure(failure, number, server, tls, name);
    return AsInt(Result::kFailed);
  }
  c.Tls = session;
  return 0;
}

// The answer of a TLS server to a plain login request: its alert record.
bool IsTlsRecord(const unsigned char* answer) { return answer[0] == 0x15 && answer[1] == 0x03; }

// Sends the login request and reads the answer: ConnectAndLogin's result.
int LogIn(const Connection& c, const char* user_id, const char* password, const char* server) {
  LibraryState& st = g_state;
  auto request = BuildLoginRequest(user_id, password);
  const int sent = SendAll(c, request);
  WipeSecret(request.data(), request.size());
  if (st.ErrorCode != 0) {
    SetErrorText<Msg::kLoginSendFailed>(server, WinsockErrorText(st.ErrorCode));
    return sent;
  }
  std::array<unsigned char, kLoginAnswerSize> answer{};
  const int got = RecvWait(c, answer);
  if (c.Tls == nullptr && IsTlsRecord(answer.data())) {
    st.ErrorCode = platform::kTlsFailedNumber;
    SetErrorText<Msg::kTlsExpected>(server);
    return AsInt(Result::kFailed);
  }
  // Under TLS 1.3 the server checks our certificate after our side of the
  // handshake has finished: its refusal is the answer to the login.
  if (c.Tls != nullptr && st.ErrorCode == platform::kTlsFailedNumber &&
      platform::TlsLastFailure() == platform::TlsFailure::kClientCertRefused) {
    char detail[128];
    platform::TlsFailureText(detail, sizeof detail);
    SetErrorText<Msg::kTlsClientCertRefused>(server, detail);
    return AsInt(Result::kFailed);
  }
  if (st.ErrorCode != 0) return got;
  if (got < kLoginAnswerSize) {
    st.ErrorCode = 1;
    SetErrorText<Msg::kNoCorrectResponse>(server);
    return AsInt(Result::kFailed);
  }
  if (!IsToken(answer.data(), Token::kLoginAccepted)) {
    st.ErrorCode = 1;
    SetErrorText<Msg::kLoginRejected>();
    return AsInt(Result::kLoginRejected);
  }
  SetErrorText<Msg::kConnectSuccess>(server);
  return 0;
}

}  // namespace

const TlsSettings* ChooseTls(const TlsSettings* given, const char* ini_path, const char* section,
                             TlsSettings* from_ini) {
  // A plain connection: no settings, or settings that do not enable TLS.
  static constexpr TlsSettings kPlain{};
  if (const TlsSettings* for_all = TlsForAllConnections(); for_all != nullptr) return for_all;
  if (given != nullptr) return given;
  if (section == nullptr) return &kPlain;
  char found[kIniPathSize];
  if (ini_path == nullptr) {
    if (!FindIniFile(found)) return &kPlain;
    ini_path = found;
  }
  *from_ini = TlsSettings{};
  return ReadTlsSection(ini_path, section, from_ini) ? from_ini : nullptr;
}

int ConnectAndLogin(Connection& c, const char* user_id, const char* password, const char* server,
                    std::uint16_t port) {
  // A direct-address job's server: its section of the ini file, by the
  // address text, when there is an ini file.
  TlsSettings from_ini;
  const TlsSettings* tls = ChooseTls(nullptr, nullptr, server, &from_ini);
  if (tls == nullptr) return AsInt(Result::kFailed);
  return ConnectAndLoginWith(c, user_id, password, server, port, *tls);
}

namespace {

// ConnectAndLoginWith, except that a connection that failed is left marked
// usable.
int OpenAndLogIn(Connection& c, const char* user_id, const char* password, const char* server,
                 std::uint16_t port, const TlsSettings& tls) {
  LibraryState& st = g_state;
  st.ErrorCode = 0;
  if (user_id == nullptr || password == nullptr || server == nullptr) {
    SetErrorText<Msg::kLoginNoArgument>();
    return AsInt(Result::kFailed);
  }
  if (server[0] == '\0') {
    SetErrorText<Msg::kServerEmpty>();
    return AsInt(Result::kFailed);
  }
  // Cut to its field, it would log in as the user its first characters
  // name. A password is cut to its field, as it always was.
  if (std::strlen(user_id) > kLoginUserSize) {
    SetErrorText<Msg::kLoginUserTooLong>(kLoginUserSize, user_id);
    return AsInt(Result::kFailed);
  }
  if (!StartSocketsOnce()) return AsInt(Result::kFailed);

  // A socket left by an earlier attempt would leak for every failed attempt
  // of a long-running host.
  CloseConnectionIfOpen(c);

  c.Socket = platform::CreateStreamSocket();
  if (c.Socket == platform::kInvalidSocket) {
    SetErrorText<Msg::kOpenSocketFailed>(StoreSocketError());
    return AsInt(Result::kFailed);
  }
  c.Open = true;
  c.Usable = true;
  const platform::SocketHandle s = c.Socket;
  PublishCancelSocket(s);

  if (platform::SetSocketBlocking(s, false) != 0) {
    SetErrorText<Msg::kNonBlockFailed>(StoreSocketError());
    return AsInt(Result::kFailed);
  }
  std::uint32_t address = 0;
  if (!LookUpServer(server, &address)) return AsInt(Result::kFailed);
  const std::int64_t connect_started = platform::MonotonicMilliseconds();
  if (!ConnectAndWait(s, address, port, server)) return AsInt(Result::kFailed);

  // Every short message of the conversation waits for an answer: it must
  // not wait for an acknowledgement first. A socket that refuses this still
  // works, only slower.
  platform::SetNoDelay(s);
  if (tls.enabled) {
    const int r = StartTls(c, server, address, tls, connect_started);
    if (r != 0) return r;
  }
  return LogIn(c, user_id, password, server);
}

}  // namespace

int ConnectAndLoginWith(Connection& c, const char* user_id, const char* password,
                        const char* server, std::uint16_t port, const TlsSettings& tls) {
  const int result = OpenAndLogIn(c, user_id, password, server, port, tls);
  if (result != 0) c.Usable = false;
  return result;
}

int CloseConnection(Connection& c) {
  // A handle that is no longer ours must not be touched: on POSIX its number
  // may already name another file of the host. Winsock answers a shutdown
  // of a closed handle with 10038.
  if (!c.Open) return kNotASocket;
  if (c.Tls != nullptr) {
    // The server learns that the session ended in order, not cut short.
    platform::TlsShutdown(c.Tls, TimeoutMs(Timeout::kTlsClose));
    platform::TlsFree(c.Tls);
    c.Tls = nullptr;
  }
  if (platform::ShutdownSend(c.Socket) != 0) return platform::LastSocketError();
  PublishCancelSocket(platform::kInvalidSocket);
  for (;;) {
    if (platform::CloseSocket(c.Socket) == 0) break;
    int number = platform::LastSocketError();
    if (number != kWouldBlock && number != kInterrupted) break;
  }
  c.Open = false;
  return 0;
}

// The process-wide connection, for a command-line host.

int ConnectAndLogin(const char* user_id, const char* password, const char* server,
                    std::uint16_t port) {
  return ConnectAndLogin(g_state.Connection, user_id, password, server, port);
}

int ConnectAndLoginWith(const char* user_id, const char* password, const char* server,
                        std::uint16_t port, const TlsSettings* tls) {
  TlsSettings unused;
  return ConnectAndLoginWith(g_state.Connection, user_id, password, server, port,
                             *ChooseTls(tls, nullptr, nullptr, &unused));
}

void CloseConnectionIfOpen() { CloseConnectionIfOpen(g_state.Connection); }

bool DescribeConnectionTls(char* text, std::size_t size, const void** session) {
  platform::TlsSession* tls = g_state.Connection.Open ? g_state.Connection.Tls : nullptr;
  *session = tls;
  if (tls == nullptr) return false;
  platform::TlsDescribe(tls, text, size);
  return true;
}

}  // namespace plk
