// One connection's conversation: the login, then requests until the end.
#include "plinkard-server/session.h"

#include <cstdint>
#include <string_view>

#include "net/connection.h"
#include "net/tokens.h"
#include "platform/clock.h"
#include "plinkard-server/conversation.h"
#include "plinkard-server/net.h"
#include "transfer/packet.h"

namespace plk::server {
namespace {

// How long a closing connection keeps reading, so that its last answer is
// not destroyed by a reset for bytes the client still had on the way.
constexpr int kLingerMs = 1000;
// The TLS handshake's bound: a client that connects and says nothing holds
// its slot no longer than the idle time-out, nor past the login's deadline.
int HandshakeMs(const SessionContext& context, long long deadline) {
  const long long left = deadline - platform::MonotonicMilliseconds();
  const int idle = context.config->idle_timeout_ms;
  // With an idle time-out of 10000 ms and 3000 ms left to the deadline this gives 3000; with 20000
  // ms left it gives 10000; past the deadline it gives 0, not a negative time.
  return left < idle ? static_cast<int>(left > 0 ? left : 0) : idle;
}

long long LoginDeadline(const SessionContext& context) {
  return platform::MonotonicMilliseconds() + context.config->login_timeout_ms;
}

// The end of a connection in words; under TLS whether the client said
// goodbye with close_notify.
const char* EndText(const Connection& conn, Io r) {
  // A closed or failed TLS connection gets the more telling text; a plain one, or a TLS failure
  // that left no message, falls through to the general name of the result.
  if (r == Io::kClosed && conn.Tls() != nullptr) {
    return conn.Tls()->ClosedCleanly() ? "client closed the TLS session (close_notify)"
                                       : "client closed the connection without close_notify";
  }
  if (r == Io::kFailed && conn.Tls() != nullptr && !conn.Tls()->Failure().empty()) {
    return conn.Tls()->Failure().c_str();
  }
  return IoName(r);
}

// Returns true only once the acceptance has been sent. After false the caller ends the connection,
// whether it was answered here, left unanswered or handed over for a later answer.
bool Login(Conversation& c, long long deadline, const std::string& peer) {
  const Io r = c.conn.NeedBy(kLoginRequestSize, deadline);
  // A time-out is blamed on the login limit only if the deadline has really passed; one that comes
  // earlier is reported by the next branch.
  if (r == Io::kTimedOut && platform::MonotonicMilliseconds() >= deadline) {
    c.Say("no login request within the login time-out (%d ms): connection dropped",
          c.context.config->login_timeout_ms);
    return false;
  }
  if (r != Io::kOk) {
    c.Say("no login request: %s", EndText(c.conn, r));
    return false;
  }
  const unsigned char* p = c.conn.Data();
  if (!IsToken(p, Token::kLoginRequest)) {
    c.Say("expected a login request, got \"%s\": refused", Printable(TokenText(p)).c_str());
    c.SendToken(Token::kError);
    return false;
  }
  // A view into the receive buffer, trimmed of its padding for the log alone: Check() gets the
  // field as it came. Both the check and the copy into shown must come before Consume() gives the
  // bytes up.
  std::string_view claimed(reinterpret_cast<const char*>(p + kLoginUserOffset), kLoginUserSize);
  while (!claimed.empty() && claimed.back() == ' ') claimed.remove_suffix(1);
  c.user = c.context.users->Check(p + kLoginUserOffset, p + kLoginPasswordOffset);
  const std::string shown = Printable(claimed);
  c.conn.Consume(kLoginRequestSize);
  if (c.user.empty()) {
    // Without the port, since each new connection normally comes from another one and the failures
    // would not add up.
    const std::string address = AddressOf(peer);
    int failures = 0;
    const int delay =
        c.context.throttle->Failed(address, platform::MonotonicMilliseconds(), &failures);
    if (delay == 0) {
      c.Say("login refused for user \"%s\": unknown user or wrong password", shown.c_str());
    } else {
      c.Say(
          "login refused for user \"%s\": unknown user or wrong password; failure %d from %s, "
          "answered after %d ms",
          shown.c_str(), failures, address.c_str(), delay);
      platform::FileDescriptor fd;
      std::unique_ptr<TlsStream> tls;
      // From here the connection belongs to the accept loop, so nothing more may be sent on it in
      // this function. The id goes along so that later log lines carry the same number.
      c.conn.Release(&fd, &tls);
      c.context.delayed->AnswerLater(std::move(fd), std::move(tls), c.id, delay);
      return false;
    }
    c.SendToken(Token::kError);
    return false;
  }
  if (!c.SendToken(Token::kLoginAccepted)) return false;
  c.Say("user %s logged in", c.user.c_str());
  return true;
}

void Run(Conversation& c, const std::string& peer) {
  // Taken once, before the handshake, so that both steps share one allowance: of 10000 ms, a
  // handshake of 3000 leaves 7000 for the login request.
  const long long deadline = LoginDeadline(c.context);
  c.Say("connection from %s", peer.c_str());
  if (c.context.tls != nullptr) {
    std::string why;
    if (!c.conn.StartTls(*c.context.tls, HandshakeMs(c.context, deadline), &why)) {
      c.Say("%s", why.c_str());
      c.conn.Close(kLingerMs);
      c.Say("connection closed");
      return;
    }
    c.Say("TLS: %s", c.conn.Tls()->Describe().c_str());
  }
  if (Login(c, deadline, peer)) {
    std::uint64_t strays = 0;
    for (;;) {
      // Waits for the token but does not consume it: the upload and download code finds its
      // request still at the front of the buffer, and a stray packet is counted with its token.
      const Io r = c.conn.Need(kTokenSize);
      if (r != Io::kOk) {
        c.Say("connection ends: %s", EndText(c.conn, r));
        break;
      }
      const unsigned char* p = c.conn.Data();
      Next next = Next::kGoOn;
      if (IsToken(p, Token::kPut)) {
        next = ServeUpload(c);
      } else if (IsToken(p, Token::kGet)) {
        next = ServeDownload(c);
      } else if (IsToken(p, Token::kData) || IsToken(p, Token::kLast)) {
        // Blocks of an upload that was already stored: a client that was
        // asked twice for a block may send its file's tail twice.
        const Io rest = c.conn.Need(kPacketSizeBytes);
        if (rest != Io::kOk) {
          c.Say("connection ends: %s", IoName(rest));
          break;
        }
        c.conn.Consume(kPacketSizeBytes);
        // Logged for the first stray only; the count runs over the whole connection, so a long
        // repeated tail adds one line, not hundreds.
        if (strays++ == 0) c.Say("dropping packets that came after the upload was stored");
      } else {
        c.Say("unexpected message \"%s\": refused", Printable(TokenText(p)).c_str());
        c.SendToken(Token::kError);
        next = Next::kEnd;
      }
      if (next == Next::kEnd) break;
    }
  }
  c.conn.Close(kLingerMs);
  c.Say("connection closed");
}

}  // namespace

void ServeConnection(const SessionContext& context, int fd, unsigned id, const std::string& peer) {
  Conversation c(context, fd, id);
  Run(c, peer);
}

// The handshake comes first because a TLS client could not read a bare token. The login request is
// never looked at, and the result of the send is not needed, as the connection closes either way.
void RefuseConnection(const SessionContext& context, int fd) {
  Connection conn(fd, context.stop_fd, context.config->idle_timeout_ms);
  std::string why;
  if (context.tls != nullptr &&
      !conn.StartTls(*context.tls, HandshakeMs(context, LoginDeadline(context)), &why)) {
    conn.Close(kLingerMs);
    return;
  }
  unsigned char refusal[kTokenSize];
  PutToken(refusal, Token::kError);
  conn.Send(refusal, sizeof refusal);
  conn.Close(kLingerMs);
}

}  // namespace plk::server
