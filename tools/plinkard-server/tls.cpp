// The server's TLS sessions on OpenSSL.
#include "plinkard-server/tls.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/posix/socket_bio.h"

namespace plk::server {
namespace {

// Only the first error in OpenSSL's queue is reported; the rest is dropped, so that a later call
// on this thread does not find it and take it for its own. The fallback serves for failures that
// leave the queue empty.
std::string QueuedError(const char* fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// 1 ready, 0 timed out, -1 stopped or failed.
int WaitFor(int fd, short events, int stop_fd, long long deadline) {
  // The time left is worked out anew in each round, so signals that interrupt poll cannot stretch
  // the wait. A poll that runs out returns 0 and goes round once more to the deadline test.
  for (;;) {
    const long long left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    // A negative stop_fd means there is nothing to stop for, and only the first descriptor is
    // polled.
    const int r = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // The stop is tested first, so it wins when both descriptors are ready at once.
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return -1;
    // An error or hang-up on fd counts as ready too: the caller's next call on the socket meets
    // it.
    if (r > 0) return 1;
  }
}

// Forward-secret key exchanges only, AEAD first. TLS 1.3's suites are all
// of that kind (OpenSSL's default list). For TLS 1.2: ECDHE with AES-GCM or
// ChaCha20-Poly1305, then one ECDHE-RSA suite with AES-CBC and SHA-384 for
// clients whose SChannel has no ECDHE-RSA with GCM (Windows 8.1, Server
// 2012 R2). No static RSA key exchange, no SHA-1 MAC.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-SHA384";

}  // namespace

TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

// Everything is built in a local context that replaces ctx_ only after the last check has passed.
// Each failure before that frees the local one, which leaves the sessions made meanwhile on the
// settings loaded before.
bool TlsServer::Load(const std::string& cert, const std::string& key, const std::string& client_ca,
                     std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = "TLS: " + QueuedError("no context");
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: a close without close_notify must be
  // told from one with it.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    *error = "TLS: " + QueuedError("no cipher of the list is available");
    SSL_CTX_free(ctx);
    return false;
  }
  // A key others may read is a key already lost; a group that may read it
  // (Debian's ssl-cert keeps keys 0640) is the owner's choice.
  struct stat st {};
  // A stat that fails is no error here: the key load further down reports a file that cannot be
  // opened.
  if (::stat(key.c_str(), &st) == 0 && (st.st_mode & 007) != 0) {
    *error = "--tls-key " + key +
             ": others may read or write the private key (chmod 600, or 640 for a group)";
    SSL_CTX_free(ctx);
    return false;
  }
  // Partial writes let Send return a short count, as send does. The moving buffer lets a caller
  // repeat a write that had to wait from another address, as long as the bytes are the same;
  // without it OpenSSL refuses the retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    *error = "--tls-cert " + cert + ": " + QueuedError("cannot be used");
    SSL_CTX_free(ctx);
    return false;
  }
  // The certificate has to be in the context already, since the check compares the key with it.
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = "--tls-key " + key + ": " + QueuedError("cannot be used");
    SSL_CTX_free(ctx);
    return false;
  }
  if (!client_ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, client_ca.c_str(), nullptr) != 1) {
      // Until the context takes the names they belong to this function; a null list is accepted
      // here.
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      *error = "--tls-client-ca " + client_ca + ": " + QueuedError("no certificate in it");
      SSL_CTX_free(ctx);
      return false;
    }
    // From here the context owns the names and frees them with itself.
    SSL_CTX_set_client_CA_list(ctx, names);
    // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag ends
    // its handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  {
    // A session made from the old context holds a reference to it.
    std::lock_guard<std::mutex> lock(mutex_);
    // After the swap ctx is the old context, or null on the first load, and it is freed outside
    // the lock.
    std::swap(ctx_, ctx);
  }
  SSL_CTX_free(ctx);
  // Set after the swap, so whoever sees Loaded() true also finds a context in NewSession.
  loaded_ = true;
  return true;
}

ssl_st* TlsServer::NewSession() const {
  // SSL_new takes its own reference to the context. The lock keeps Load from swapping and freeing
  // it between the read of ctx_ and that moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::unique_ptr<TlsStream> TlsStream::Accept(const TlsServer& server, int fd, int stop_fd, int ms,
                                             std::string* why) {
  // One deadline covers both the wait for the first byte and the handshake: with ms 5000 and a
  // first byte after 3000, 2000 are left for the rest.
  const long long deadline = platform::MonotonicMilliseconds() + ms;
  // A plain client opens with its login request: it gets an alert that
  // names the protocol, then the close, instead of a wait for a hello.
  unsigned char first = 0;
  for (;;) {
    // The byte is only peeked at, so SSL_accept still reads the hello from its start.
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) break;
    if (n == 0) {
      *why = "client closed before its TLS hello";
      return nullptr;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *why = std::string("TLS handshake failed: ") + std::strerror(errno);
      return nullptr;
    }
    const int w = WaitFor(fd, POLLIN, stop_fd, deadline);
    if (w <= 0) {
      *why = w == 0 ? "no TLS hello in time" : "server stopping";
      return nullptr;
    }
  }
  if (first != 0x16) {
    static const unsigned char kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
    // The refusal stands whether or not the alert gets out, so the result is ignored. MSG_NOSIGNAL
    // keeps a client already gone from raising SIGPIPE.
    [[maybe_unused]] const ssize_t ignored =
        ::send(fd, kAlert, sizeof kAlert, MSG_NOSIGNAL | MSG_DONTWAIT);
    *why = "the client does not speak TLS: answered with a protocol_version alert";
    return nullptr;
  }
  std::unique_ptr<TlsStream> t(new TlsStream);
  t->fd_ = fd;
  t->ssl_ = server.NewSession();
  // A missing session and a missing BIO end in the same failure below; the session, if made, is
  // freed with t.
  BIO* bio = t->ssl_ != nullptr ? platform::NewSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    *why = "TLS: " + QueuedError("no session");
    return nullptr;
  }
  // The session takes over the BIO, one reference serving both directions.
  SSL_set_bio(t->ssl_, bio, bio);
  // SSL_get_error also looks at the thread's error queue, so a leftover there could make a mere
  // wait look like a failure.
  ERR_clear_error();
  for (;;) {
    const int r = SSL_accept(t->ssl_);
    if (r == 1) return t;
    const int err = SSL_get_error(t->ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      const int w = WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fd, deadline);
      if (w <= 0) {
        *why = w == 0 ? "TLS handshake not finished in time" : "server stopping";
        return nullptr;
      }
      continue;
    }
    // A rejected client certificate is told by its verify result, which says more than the queue.
    // A client that sent none leaves X509_V_OK and is reported from the queue.
    const long verify = SSL_get_verify_result(t->ssl_);
    if (verify != X509_V_OK) {
      *why = std::string("TLS handshake failed: client certificate: ") +
             X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else {
      *why = "TLS handshake failed: " + QueuedError(err == SSL_ERROR_SYSCALL
                                                        ? "the client closed the connection"
                                                        : "handshake error");
    }
    return nullptr;
  }
}

// Turns a result of SSL_read or SSL_write that is not positive into what recv would give. errno is
// saved first, before the OpenSSL calls here can change it.
ssize_t TlsStream::After(int r) {
  const int saved = errno;
  const int err = SSL_get_error(ssl_, r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      close_notify_ = true;
      return 0;
    case SSL_ERROR_SYSCALL:
      failed_ = true;
      ERR_clear_error();
      // Recv and Send set errno to 0 beforehand, so 0 here means that the connection ended without
      // a system error.
      if (saved == 0) return 0;
      errno = saved;
      return -1;
    default:
      // failed_ also keeps Shutdown away from the session: OpenSSL forbids SSL_shutdown after a
      // fatal error.
      failed_ = true;
      // Peeking leaves the error queued for QueuedError below. close_notify_ stays false, which is
      // how ClosedCleanly tells this end from a proper one.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The client closed the connection without ending the session.
        ERR_clear_error();
        return 0;
      }
      failure_ = QueuedError("TLS protocol error");
      errno = EPROTO;
      return -1;
  }
}

ssize_t TlsStream::Recv(unsigned char* buffer, std::size_t n) {
  if (n == 0) return 0;
  errno = 0;
  // OpenSSL takes an int, so a larger size is cut to 1 GiB; the caller just gets a shorter count.
  const int r = SSL_read(ssl_, buffer, n > 1 << 30 ? 1 << 30 : static_cast<int>(n));
  if (r > 0) return r;
  return After(r);
}

ssize_t TlsStream::Send(const unsigned char* data, std::size_t n) {
  if (n == 0) return 0;
  errno = 0;
  const int r = SSL_write(ssl_, data, n > 1 << 30 ? 1 << 30 : static_cast<int>(n));
  if (r > 0) return r;
  const ssize_t out = After(r);
  // For Recv 0 means the peer's close, but a sender could take it for no progress and try again,
  // so it becomes EPIPE.
  if (out == 0) {
    errno = EPIPE;
    return -1;
  }
  return out;
}

// A record is decrypted whole, so a small Recv can leave bytes inside the session that poll on the
// socket would not show.
bool TlsStream::Pending() const { return SSL_pending(ssl_) > 0; }

void TlsStream::Shutdown() {
  if (shut_ || failed_) return;
  shut_ = true;
  ERR_clear_error();
  // Called once and its result ignored: close_notify is sent if the socket takes it, and nobody
  // waits for the answer.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TlsStream::Describe() const {
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

}  // namespace plk::server
