// TLS client sessions on OpenSSL 3.
//
// The session reads and writes the socket through a BIO of our own, which
// sends with MSG_NOSIGNAL: OpenSSL's socket BIO writes with write(), and a
// peer that closed would then end the host with SIGPIPE.
//
// One mutex per session serialises every SSL call, so the upload's sender
// and its acknowledgement thread can share the session; no call holds it
// while it waits for the socket.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/posix/socket_bio.h"
#include "platform/sockets.h"
#include "platform/tls_alerts.h"
#include "platform/tls_rules.h"

namespace plk::platform {

class TlsSession {
 public:
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // A fatal error ends the session: OpenSSL must not be asked for a
  // close_notify after one.
  bool failed = false;
  // The server sent a certificate request: a handshake failure that follows
  // is about our certificate.
  bool cert_requested = false;
  bool sent_cert = false;
  // The name or address to verify, without a trailing dot.
  char name[256] = {};
  // What the session cache knows this session's server and identity by.
  std::string cache_key;
  // Set once the server passed every check: only then are its sessions
  // kept; one that came before (TLS 1.2) waits in pending.
  bool verified = false;
  SSL_SESSION* pending = nullptr;
  std::mutex mutex;
};

namespace {

using wsa::kReset;
using wsa::kTimedOut;
using wsa::kWouldBlock;
// A key or certificate file larger than this is no key or certificate.
constexpr long kMaxCredentialFile = 1 << 20;

thread_local TlsFailure t_failure = TlsFailure::kNone;
thread_local char t_detail[256];

void CopyCut(char* dst, std::size_t size, const char* src) {
  if (size == 0) return;
  std::size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void SetFailure(TlsFailure f, const char* detail) {
  t_failure = f;
  CopyCut(t_detail, sizeof t_detail, detail);
}

// The first error OpenSSL queued, in words, and an empty queue.
void SetFailureFromQueue(TlsFailure f, const char* fallback) {
  const unsigned long e = ERR_get_error();
  char text[256];
  if (e != 0) {
    ERR_error_string_n(e, text, sizeof text);
  } else {
    CopyCut(text, sizeof text, fallback);
  }
  ERR_clear_error();
  SetFailure(f, text);
}

// Waits for events on fd until deadline_ms: 1 ready, 0 timed out, -1
// failed (errno set). Signals do not shorten the wait.
int WaitUntil(int fd, short events, long long deadline_ms) {
  for (;;) {
    const long long left = deadline_ms - MonotonicMilliseconds();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

struct BioState {
  int fd;
  bool eof;
};

int BioWrite(BIO* b, const char* data, int length) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(st->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int BioRead(BIO* b, char* buffer, int length) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(st->fd, buffer, static_cast<std::size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      st->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioPuts(BIO* b, const char* text) {
  return BioWrite(b, text, static_cast<int>(std::strlen(text)));
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plinkard socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO_METHOD* m = SocketBioMethod();
  if (m == nullptr) return nullptr;
  BIO* b = BIO_new(m);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, new BioState{fd, false});
  return b;
}

namespace {

// A whole credential file in memory, wiped when it goes: keys never pass
// through a stdio buffer that nobody clears.
class SecretFile {
 public:
  SecretFile() = default;
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  ~SecretFile() {
    if (size_ != 0) OPENSSL_cleanse(bytes_.get(), size_);
  }

  // false with errno's text in *why.
  bool Read(const char* path, const char** why) {
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
      *why = std::strerror(errno);
      return false;
    }
    struct stat sb {};
    if (::fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxCredentialFile) {
      *why = "not a regular file of at most 1 MiB";
      return false;
    }
    // One allocation of the file's size: no vector that may reallocate, and
    // no false -Wfree-nonheap-object from GCC 14 for one.
    if (size_ != 0) OPENSSL_cleanse(bytes_.get(), size_);
    size_ = static_cast<std::size_t>(sb.st_size);
    bytes_ = std::make_unique<unsigned char[]>(size_);
    std::size_t got = 0;
    while (got < size_) {
      const ssize_t n = ::read(fd.Get(), bytes_.get() + got, size_ - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *why = n == 0 ? "the file ended early" : std::strerror(errno);
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  BIO* Bio() const { return BIO_new_mem_buf(bytes_.get(), static_cast<int>(size_)); }

  // The salted digest of what was read, appended to *key.
  void AppendDigestTo(std::string* key) const;

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
};

void AppendDigest(std::string* key, const unsigned char* data, std::size_t size);

void SecretFile::AppendDigestTo(std::string* key) const {
  AppendDigest(key, bytes_.get(), size_);
}

struct BioOwner {
  BIO* b;
  ~BioOwner() { BIO_free(b); }
};

int PasswordCallback(char* buf, int size, int, void* userdata) {
  const char* password = static_cast<const char*>(userdata);
  if (password == nullptr || size <= 0) return 0;
  std::size_t n = std::strlen(password);
  if (n > static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size);
  std::memcpy(buf, password, n);
  return static_cast<int>(n);
}

bool EndsWithNoCase(const char* text, const char* tail) {
  const std::size_t n = std::strlen(text), m = std::strlen(tail);
  if (n < m) return false;
  for (std::size_t i = 0; i < m; ++i) {
    char c = text[n - m + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

// Loads a PKCS#12 file's certificate, key and chain into ctx.
bool LoadPkcs12(SSL_CTX* ctx, const char* path, const char* password) {
  SecretFile file;
  const char* why = "";
  if (!file.Read(path, &why)) {
    SetFailure(TlsFailure::kClientCert, why);
    return false;
  }
  BioOwner bio{file.Bio()};
  PKCS12* p12 = bio.b != nullptr ? d2i_PKCS12_bio(bio.b, nullptr) : nullptr;
  if (p12 == nullptr) {
    SetFailureFromQueue(TlsFailure::kClientCert, "not a PKCS#12 file");
    return false;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12, password != nullptr ? password : "", &key, &cert, &chain);
  PKCS12_free(p12);
  bool ok = parsed == 1 && key != nullptr && cert != nullptr &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  for (int i = 0; ok && chain != nullptr && i < sk_X509_num(chain); ++i) {
    // add1 takes its own reference; the stack frees ours.
    ok = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) == 1;
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  if (!ok) SetFailureFromQueue(TlsFailure::kClientCert, "the PKCS#12 file cannot be used");
  return ok;
}

// Loads a PEM certificate (with its chain) and its key, from the key file
// or from the certificate file itself.
bool LoadPem(SSL_CTX* ctx, const char* cert_path, const char* key_path, const char* password) {
  {
    SecretFile file;
    const char* why = "";
    if (!file.Read(cert_path, &why)) {
      SetFailure(TlsFailure::kClientCert, why);
      return false;
    }
    BioOwner bio{file.Bio()};
    X509* cert =
        bio.b != nullptr ? PEM_read_bio_X509_AUX(bio.b, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    if (!ok) {
      SetFailureFromQueue(TlsFailure::kClientCert, "no certificate in the file");
      return false;
    }
    for (;;) {
      X509* extra = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    ERR_clear_error();
  }
  // The key's own file, when it has one, is what a failure from here on
  // is about.
  const TlsFailure at_fault = Given(key_path) ? TlsFailure::kClientKey : TlsFailure::kClientCert;
  SecretFile file;
  const char* why = "";
  if (!file.Read(Given(key_path) ? key_path : cert_path, &why)) {
    SetFailure(at_fault, why);
    return false;
  }
  BioOwner bio{file.Bio()};
  EVP_PKEY* key = bio.b != nullptr ? PEM_read_bio_PrivateKey(bio.b, nullptr, PasswordCallback,
                                                             const_cast<char*>(password))
                                   : nullptr;
  const bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) SetFailureFromQueue(at_fault, "no usable private key");
  return ok;
}

// Notes that the server asked for a certificate; OpenSSL then sends the one
// loaded, if any.
int CertRequested(SSL*, void* arg) {
  static_cast<TlsSession*>(arg)->cert_requested = true;
  return 1;
}

bool IsDottedIPv4(const char* name) {
  in_addr a{};
  return ::inet_pton(AF_INET, name, &a) == 1;
}

// A text the system reads as an address (inet_aton: octal, hexadecimal,
// fewer parts) that is not plain dotted decimal: OpenSSL would read it as
// another address, or as a host name to send as SNI.
bool IsOtherAddressForm(const char* name) {
  in_addr a{};
  return !IsDottedIPv4(name) && ::inet_aton(name, &a) != 0;
}

// The verification's result as a failure of its own.
TlsFailure FromVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return TlsFailure::kRevoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TlsFailure::kExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return TlsFailure::kNameMismatch;
    default:
      return TlsFailure::kUntrusted;
  }
}

// The verification's result in words: the library's own for revocation.
const char* VerifyResultText(long result) {
  if (result == X509_V_ERR_CERT_REVOKED) return tls_rules::kRevokedText;
  if (FromVerifyResult(result) == TlsFailure::kRevoked) return tls_rules::kNoCurrentCrlText;
  return X509_verify_cert_error_string(result);
}

// Adds the CRLs of the PEM file to the store, and only its CRLs: a
// certificate in it is no trust anchor. false with the failure set.
bool LoadCrlFile(X509_STORE* store, const char* path) {
  SecretFile file;
  const char* why = "";
  if (!file.Read(path, &why)) {
    SetFailure(TlsFailure::kCrlFile, why);
    return false;
  }
  BioOwner bio{file.Bio()};
  int added = 0;
  for (;;) {
    X509_CRL* crl =
        bio.b != nullptr ? PEM_read_bio_X509_CRL(bio.b, nullptr, nullptr, nullptr) : nullptr;
    if (crl == nullptr) break;
    if (X509_STORE_add_crl(store, crl) == 1) ++added;
    X509_CRL_free(crl);
  }
  ERR_clear_error();
  if (added == 0) {
    SetFailure(TlsFailure::kCrlFile, "no CRL in the file");
    return false;
  }
  return true;
}

// Classifies the SSL_ERROR_SSL that OpenSSL queued; a handshake failure
// alert counts against our certificate only when the server had asked
// for one.
TlsFailure ClassifySslError(TlsSession* s, TlsFailure otherwise) {
  const unsigned long e = ERR_peek_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(e);
    const int alert = reason - SSL_AD_REASON_OFFSET;
    if (alert >= 0 && alert < 256) {
      if (IsClientCertAlert(alert)) return TlsFailure::kClientCertRefused;
      if (alert == SSL_AD_HANDSHAKE_FAILURE && s->cert_requested) {
        return TlsFailure::kClientCertRefused;
      }
    }
  }
  return otherwise;
}

// What OpenSSL says of a first record that is no TLS record.
bool IsNoRecord(unsigned long e) {
  if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// The failure of an SSL call after the handshake, as a socket number: 10035
// to wait, the socket's own number, 0 for the peer's close.
int AfterCall(TlsSession* s, int r, int saved_errno) {
  const int err = SSL_get_error(s->ssl, r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      s->failed = true;
      ERR_clear_error();
      if (saved_errno == 0) return 0;
      return SocketErrorFromErrno(saved_errno);
    default: {
      s->failed = true;
      const TlsFailure f = ClassifySslError(s, TlsFailure::kProtocol);
      SetFailureFromQueue(f, "TLS protocol error");
      return kTlsFailedNumber;
    }
  }
}

}  // namespace

namespace {

// The sessions to offer again, one for each server and identity, within the
// process: keyed by the address and port connected to, the name verified
// and every setting (CA file, CRL file, client certificate and key), so
// that a session made under one identity or trust is never offered under
// another. Its own mutex: connects on several threads meet here, whatever
// lock the callers hold. A resumed session is verified again as a full one
// (VerifyResumed).
class SessionCache {
 public:
  // A reference of the session kept for key (the caller frees it), or
  // nullptr.
  SSL_SESSION* Take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.session != nullptr && e.key == key) {
        e.used = ++clock_;
        SSL_SESSION_up_ref(e.session);
        return e.session;
      }
    }
    return nullptr;
  }
  // Keeps the session for key, taking the caller's reference; the one kept
  // before, or the least used of a full cache, goes.
  void Put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.session != nullptr && e.key == key) {
        slot = &e;
        break;
      }
      if (e.session == nullptr || e.used < slot->used) slot = &e;
    }
    if (slot->session != nullptr) SSL_SESSION_free(slot->session);
    slot->key = key;
    slot->session = session;
    slot->used = ++clock_;
  }
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.session != nullptr && e.key == key) {
        SSL_SESSION_free(e.session);
        e.session = nullptr;
        e.key.clear();
      }
    }
  }

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session = nullptr;
    unsigned long long used = 0;
  };
  static constexpr int kEntries = 16;
  std::mutex mutex_;
  Entry entries_[kEntries];
  unsigned long long clock_ = 0;
};

// Never destroyed: a connect on another thread at the process's end must
// not meet a cache that is gone.
SessionCache& Sessions() {
  static SessionCache* const cache = new SessionCache;
  return *cache;
}

// The cache key of a connection: the peer's address and port, then every
// setting, each on a line of its own.
std::string CacheKey(int fd, const TlsConfig& config, const char* name) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  char address[INET_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
      peer.sin_family == AF_INET) {
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    port = ntohs(peer.sin_port);
  }
  std::string key = std::string(address) + ":" + std::to_string(port) + "\n" + name;
  for (const char* setting :
       {config.ca_file, config.crl_file, config.client_cert, config.client_key}) {
    key += "\n";
    key += Given(setting) ? setting : "";
  }
  return key;
}

// OpenSSL's word of a new session (the handshake's in TLS 1.2, each ticket
// in TLS 1.3): kept once the server passed, held back until then.
int NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* s = static_cast<TlsSession*>(SSL_get_app_data(ssl));
  if (s == nullptr) return 0;
  if (s->verified) {
    Sessions().Put(s->cache_key, session);
  } else {
    if (s->pending != nullptr) SSL_SESSION_free(s->pending);
    s->pending = session;
  }
  return 1;
}

// The contexts made so far, one for each trust and identity, within the
// process: the CA file, the CRL file and the client certificate are read,
// parsed and checked once, not at every connect. Keyed by every setting
// and what each file holds (ContextKey), so that a context is never used
// for another identity, and one whose files changed since is made again.
// Its own mutex, as the session cache's.
class ContextCache {
 public:
  // A reference of the context kept for key (the caller frees it), or
  // nullptr.
  SSL_CTX* Take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.ctx != nullptr && e.key == key) {
        e.used = ++clock_;
        SSL_CTX_up_ref(e.ctx);
        return e.ctx;
      }
    }
    return nullptr;
  }
  // Keeps a reference of ctx for key; the least used of a full cache goes
  // (its sessions' own references keep it while they run).
  void Put(const std::string& key, SSL_CTX* ctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.ctx != nullptr && e.key == key) return;
      if (e.ctx == nullptr || e.used < slot->used) slot = &e;
    }
    SSL_CTX_up_ref(ctx);
    if (slot->ctx != nullptr) SSL_CTX_free(slot->ctx);
    slot->key = key;
    slot->ctx = ctx;
    slot->used = ++clock_;
  }

 private:
  struct Entry {
    std::string key;
    SSL_CTX* ctx = nullptr;
    unsigned long long used = 0;
  };
  static constexpr int kEntries = 8;
  std::mutex mutex_;
  Entry entries_[kEntries];
  unsigned long long clock_ = 0;
};

// Never destroyed, as the session cache.
ContextCache& Contexts() {
  static ContextCache* const cache = new ContextCache;
  return *cache;
}

// A random salt of this process's digests, so that the cache key holds
// nothing that tells a password or a key file from outside the process.
const unsigned char* DigestSalt() {
  static unsigned char salt[32];
  static const bool made = [] {
    if (RAND_bytes(salt, sizeof salt) != 1) {
      // Without randomness the digest is still of the password alone, and
      // the key stays within this process's memory.
      ERR_clear_error();
    }
    return true;
  }();
  (void)made;
  return salt;
}

// The salted SHA-256 of data, in hexadecimal, appended to *key; when the
// digest cannot be made, a mark that matches no other key, so that two
// passwords are never taken for one.
void AppendDigest(std::string* key, const unsigned char* data, std::size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, DigestSalt(), 32) == 1 &&
                  EVP_DigestUpdate(ctx, data, size) == 1 &&
                  EVP_DigestFinal_ex(ctx, md, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    static std::atomic<unsigned long long> unmatched{0};
    key->push_back('?');
    key->append(std::to_string(++unmatched));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    *key += kHex[md[i] >> 4];
    *key += kHex[md[i] & 15];
  }
  OPENSSL_cleanse(md, sizeof md);
}

// What a file is now: its device, inode, size and modification time, and
// the digest of what it holds, since a file rewritten in place within the
// clock's tick keeps the rest. A file that cannot be read gets a key of
// its own: making its context fails and keeps nothing.
void AppendFileIdentity(std::string* key, const char* path) {
  *key += path;
  struct stat sb {};
  if (::stat(path, &sb) != 0) {
    *key += "|missing";
    return;
  }
  char text[128];
  std::snprintf(text, sizeof text, "|%llu:%llu:%lld:%lld.%09ld|",
                static_cast<unsigned long long>(sb.st_dev),
                static_cast<unsigned long long>(sb.st_ino), static_cast<long long>(sb.st_size),
                static_cast<long long>(sb.st_mtim.tv_sec), static_cast<long>(sb.st_mtim.tv_nsec));
  *key += text;
  SecretFile file;
  const char* why = "";
  if (!file.Read(path, &why)) {
    *key += "unread";
    return;
  }
  file.AppendDigestTo(key);
}

// The context cache's key: every setting, each on a line of its own, with
// what each file holds and the password's digest.
std::string ContextKey(const TlsConfig& config) {
  std::string key;
  for (const char* path :
       {config.ca_file, config.crl_file, config.client_cert, config.client_key}) {
    if (Given(path)) AppendFileIdentity(&key, path);
    key += "\n";
  }
  // No password and an empty one are the same to the loaders.
  const char* password = config.key_password != nullptr ? config.key_password : "";
  AppendDigest(&key, reinterpret_cast<const unsigned char*>(password), std::strlen(password));
  return key;
}

// A new context: protocol versions, the trust store and the client
// certificate; nullptr with the failure set.
SSL_CTX* MakeContext(const TlsConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    SetFailureFromQueue(TlsFailure::kSetup, "no TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A send takes what fits in the records it makes, and a repeat after
  // "would block" may come from the caller's next position.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The chain is verified as it arrives, so the handshake stops before our
  // certificate goes to a server that failed.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, NewSession);
  // The key share goes first for X25519, then P-256: both have code of
  // their own, where P-384, the system's first choice, takes the generic
  // arithmetic, a millisecond or so on each side of every handshake, the
  // resumed ones too. The same groups stay offered, so a server that wants
  // another still gets it, one round trip later.
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) ERR_clear_error();
  TlsFailure f = TlsFailure::kNone;
  if (Given(config.ca_file)) {
    if (SSL_CTX_load_verify_locations(ctx, config.ca_file, nullptr) != 1) {
      SetFailureFromQueue(TlsFailure::kCaFile, "no certificate in the CA file");
      f = TlsFailure::kCaFile;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SetFailureFromQueue(TlsFailure::kSetup, "the system's trust store cannot be read");
    f = TlsFailure::kSetup;
  }
  if (f == TlsFailure::kNone && Given(config.crl_file)) {
    if (!LoadCrlFile(SSL_CTX_get_cert_store(ctx), config.crl_file)) {
      f = TlsFailure::kCrlFile;
    } else {
      // Every certificate but the trust anchor, each against its issuer's
      // CRL.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                                  X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
  }
  if (f == TlsFailure::kNone && Given(config.client_cert)) {
    const bool p12 =
        EndsWithNoCase(config.client_cert, ".p12") || EndsWithNoCase(config.client_cert, ".pfx");
    const bool loaded =
        p12 ? LoadPkcs12(ctx, config.client_cert, config.key_password)
            : LoadPem(ctx, config.client_cert, config.client_key, config.key_password);
    if (!loaded && t_failure == TlsFailure::kNone) SetFailure(TlsFailure::kClientCert, "");
    if (!loaded) f = t_failure;
  }
  if (f != TlsFailure::kNone) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Takes the context for the settings, or makes and keeps one, and makes
// the session: the name to verify and the session to offer.
TlsFailure SetUp(TlsSession* s, const TlsConfig& config, int* number) {
  const int flags = ::fcntl(s->fd, F_GETFL);
  if (flags < 0 || ::fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *number = SocketErrorFromErrno(errno);
    SetFailure(TlsFailure::kSocket, std::strerror(errno));
    return TlsFailure::kSocket;
  }
  const std::string context_key = ContextKey(config);
  s->ctx = Contexts().Take(context_key);
  if (s->ctx == nullptr) {
    s->ctx = MakeContext(config);
    if (s->ctx == nullptr) return t_failure != TlsFailure::kNone ? t_failure : TlsFailure::kSetup;
    Contexts().Put(context_key, s->ctx);
  }
  s->sent_cert = Given(config.client_cert);
  s->ssl = SSL_new(s->ctx);
  BIO* bio = s->ssl != nullptr ? NewSocketBio(s->fd) : nullptr;
  if (bio == nullptr) {
    SetFailureFromQueue(TlsFailure::kSetup, "no TLS session");
    return TlsFailure::kSetup;
  }
  SSL_set_bio(s->ssl, bio, bio);
  SSL_set_cert_cb(s->ssl, CertRequested, s);
  SSL_set_app_data(s->ssl, s);
  // A fully qualified name's trailing dot is no part of what the
  // certificate names, nor of the SNI name.
  char* name = s->name;
  if (Given(config.server_name) && std::strlen(config.server_name) >= sizeof s->name) {
    SetFailure(TlsFailure::kSetup, "the server name to verify is too long");
    return TlsFailure::kSetup;
  }
  CopyCut(name, sizeof s->name, Given(config.server_name) ? config.server_name : "");
  if (const std::size_t n = std::strlen(name); n > 1 && name[n - 1] == '.') name[n - 1] = '\0';
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsOtherAddressForm(name)) {
    SetFailure(TlsFailure::kSetup, "the address to verify is not in dotted decimal");
    return TlsFailure::kSetup;
  }
  bool named = false;
  if (IsDottedIPv4(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
  } else if (name[0] != '\0') {
    // SNI carries DNS names only.
    named = SSL_set1_host(s->ssl, name) == 1 && SSL_set_tlsext_host_name(s->ssl, name) == 1;
  }
  if (!named) {
    // Without a name the check would pass any trusted certificate.
    SetFailure(TlsFailure::kSetup, "no server name to verify");
    ERR_clear_error();
    return TlsFailure::kSetup;
  }
  s->cache_key = CacheKey(s->fd, config, name);
  if (SSL_SESSION* offer = Sessions().Take(s->cache_key); offer != nullptr) {
    SSL_set_session(s->ssl, offer);
    SSL_SESSION_free(offer);
  }
  return TlsFailure::kNone;
}

// Why SSL_connect failed with err: a failed verification first, then the
// peer's close, a socket error (its number into *number), the alert.
TlsFailure HandshakeFailure(TlsSession* s, int err, int saved_errno, bool first_byte_seen,
                            int* number) {
  s->failed = true;
  const long verify = SSL_get_verify_result(s->ssl);
  if (verify != X509_V_OK) {
    const TlsFailure f = FromVerifyResult(verify);
    SetFailure(f, VerifyResultText(verify));
    ERR_clear_error();
    return f;
  }
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    SetFailure(TlsFailure::kPeerClosed, "the server closed the connection");
    return TlsFailure::kPeerClosed;
  }
  if (err == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE) {
      SetFailure(TlsFailure::kPeerClosed, saved_errno == 0 ? "the server closed the connection"
                                                           : std::strerror(saved_errno));
      return TlsFailure::kPeerClosed;
    }
    *number = SocketErrorFromErrno(saved_errno);
    SetFailure(TlsFailure::kSocket, std::strerror(saved_errno));
    return TlsFailure::kSocket;
  }
  TlsFailure f = ClassifySslError(s, TlsFailure::kHandshake);
  // The answer came before the first look at it: the record layer's
  // complaint about it then says it was no TLS.
  if (!first_byte_seen && f == TlsFailure::kHandshake && IsNoRecord(ERR_peek_error())) {
    f = TlsFailure::kNotTls;
  }
  SetFailureFromQueue(f, "handshake failed");
  return f;
}

// Runs SSL_connect until it finishes, fails or the deadline passes; a socket
// error's number into *number.
TlsFailure Handshake(TlsSession* s, long long deadline, int* number) {
  bool first_byte_seen = false;
  for (;;) {
    errno = 0;
    const int r = SSL_connect(s->ssl);
    const int saved_errno = errno;
    if (r == 1) return TlsFailure::kNone;
    const int err = SSL_get_error(s->ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return HandshakeFailure(s, err, saved_errno, first_byte_seen, number);
    }
    ERR_clear_error();
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    const int w = WaitUntil(s->fd, events, deadline);
    if (w == 0) {
      SetFailure(TlsFailure::kTimedOut, "no answer to the handshake in time");
      return TlsFailure::kTimedOut;
    }
    if (w < 0) {
      *number = SocketErrorFromErrno(errno);
      SetFailure(TlsFailure::kSocket, std::strerror(errno));
      return TlsFailure::kSocket;
    }
    if (events == POLLIN && !first_byte_seen) {
      // A server that is not speaking TLS answers the hello with its own
      // bytes: tell it from the first one instead of waiting for a record
      // that never comes.
      unsigned char first = 0;
      const ssize_t n = ::recv(s->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 1) {
        first_byte_seen = true;
        if (first != 0x16 && first != 0x15) {
          char text[64];
          std::snprintf(text, sizeof text, "the answer starts with 0x%02X, not a TLS record",
                        first);
          SetFailure(TlsFailure::kNotTls, text);
          return TlsFailure::kNotTls;
        }
      } else if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        SetFailure(TlsFailure::kPeerClosed, "the server closed the connection");
        return TlsFailure::kPeerClosed;
      }
    }
  }
}

// What the handshake verified, looked at once more: a server certificate
// that passed.
TlsFailure Verify(TlsSession* s) {
  X509* cert = SSL_get1_peer_certificate(s->ssl);
  const bool sent = cert != nullptr;
  X509_free(cert);
  const long verify = SSL_get_verify_result(s->ssl);
  if (!sent || verify != X509_V_OK) {
    const TlsFailure f = sent ? FromVerifyResult(verify) : TlsFailure::kUntrusted;
    SetFailure(f, sent ? VerifyResultText(verify) : "the server sent no certificate");
    return f;
  }
  return TlsFailure::kNone;
}

// The certificate's common name, for the texts; "(no name)" when it has none.
void SubjectOf(X509* cert, char* out, int size) {
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, out, size) <= 0) {
    CopyCut(out, static_cast<std::size_t>(size), "(no name)");
  }
}

// Whether one of the certificate's DNS names (its common names when it has
// none) covers the host name under the library's own rules.
bool CertificateCoversName(X509* cert, std::string_view host) {
  bool any = false;
  bool covered = false;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !covered; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    any = true;
    const std::string_view entry(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                 static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    covered = tls_rules::DnsEntryCovers(entry, host);
  }
  GENERAL_NAMES_free(names);
  if (any) return covered;
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0 && !covered;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    covered = tls_rules::DnsEntryCovers(
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                         static_cast<std::size_t>(ASN1_STRING_length(cn))),
        host);
  }
  return covered;
}

// The library's own rules on the chain the handshake verified: key sizes,
// what the CAs may issue, and how a wildcard may stand for the name.
TlsFailure CheckChainRules(STACK_OF(X509) * chain, const char* name) {
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    SetFailure(TlsFailure::kUntrusted, "the verified chain is not known");
    return TlsFailure::kUntrusted;
  }
  char subject[96];
  char text[256];
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    SubjectOf(cert, subject, sizeof subject);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) {
      const int bits = EVP_PKEY_get_bits(key);
      if (bits < tls_rules::kMinRsaBits) {
        std::snprintf(text, sizeof text, tls_rules::kRsaKeyTooSmallText, subject, bits);
        SetFailure(TlsFailure::kUntrusted, text);
        return TlsFailure::kUntrusted;
      }
    } else if (type == EVP_PKEY_EC) {
      char group[64] = "an unnamed curve";
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 ||
          !tls_rules::IsStrongCurve(group)) {
        std::snprintf(text, sizeof text, tls_rules::kCurveTooSmallText, subject, group);
        SetFailure(TlsFailure::kUntrusted, text);
        return TlsFailure::kUntrusted;
      }
    }
    if (i > 0) {
      // UINT32_MAX: no extended key usage, which limits nothing.
      const std::uint32_t usage = X509_get_extended_key_usage(cert);
      if (usage != UINT32_MAX && (usage & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
        std::snprintf(text, sizeof text, tls_rules::kCaNotForServersText, subject);
        SetFailure(TlsFailure::kUntrusted, text);
        return TlsFailure::kUntrusted;
      }
    }
  }
  if (!IsDottedIPv4(name) && !CertificateCoversName(sk_X509_value(chain, 0), name)) {
    std::snprintf(text, sizeof text, tls_rules::kWildcardText, name);
    SetFailure(TlsFailure::kNameMismatch, text);
    return TlsFailure::kNameMismatch;
  }
  ERR_clear_error();
  return TlsFailure::kNone;
}

// A resumed session's server, verified again as a full handshake's: the
// chain it resumed with against this connection's trust store, CRLs and
// name, then the library's own rules. The chain a full handshake verified
// is its own.
TlsFailure VerifyChain(TlsSession* s) {
  if (!SSL_session_reused(s->ssl)) return CheckChainRules(SSL_get0_verified_chain(s->ssl), s->name);
  X509* leaf = SSL_get0_peer_certificate(s->ssl);
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (leaf == nullptr || check == nullptr ||
      X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(s->ctx), leaf,
                          SSL_get_peer_cert_chain(s->ssl)) != 1) {
    X509_STORE_CTX_free(check);
    SetFailure(TlsFailure::kUntrusted, "the resumed session's certificate cannot be checked");
    return TlsFailure::kUntrusted;
  }
  X509_STORE_CTX_set_default(check, "ssl_server");
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_get0_param(s->ssl));
  TlsFailure f = TlsFailure::kNone;
  if (X509_verify_cert(check) != 1) {
    const long verify = X509_STORE_CTX_get_error(check);
    f = verify != X509_V_OK ? FromVerifyResult(verify) : TlsFailure::kUntrusted;
    SetFailure(f, verify != X509_V_OK ? VerifyResultText(verify) : "certificate verify failed");
  } else {
    f = CheckChainRules(X509_STORE_CTX_get0_chain(check), s->name);
  }
  X509_STORE_CTX_free(check);
  ERR_clear_error();
  return f;
}

}  // namespace

TlsSession* TlsConnect(SocketHandle socket, const TlsConfig& config, int timeout_ms,
                       TlsFailure* failure) {
  const long long deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  t_failure = TlsFailure::kNone;
  t_detail[0] = '\0';
  ERR_clear_error();
  auto* s = new TlsSession;
  s->fd = static_cast<int>(socket);
  int number = 0;
  TlsFailure f = SetUp(s, config, &number);
  if (f == TlsFailure::kNone) f = Handshake(s, deadline, &number);
  if (f == TlsFailure::kNone) f = Verify(s);
  if (f == TlsFailure::kNone) f = VerifyChain(s);
  *failure = f;
  t_failure = f;
  if (f == TlsFailure::kNone) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->verified = true;
      if (s->pending != nullptr) Sessions().Put(s->cache_key, s->pending);
      s->pending = nullptr;
    }
    return s;
  }
  // A server that failed is offered nothing it gave before.
  if (!s->cache_key.empty()) Sessions().Drop(s->cache_key);
  TlsFree(s);
  SetLastSocketError(f == TlsFailure::kSocket       ? (number != 0 ? number : kTlsFailedNumber)
                     : f == TlsFailure::kTimedOut   ? kTimedOut
                     : f == TlsFailure::kPeerClosed ? kReset
                                                    : kTlsFailedNumber);
  return nullptr;
}

int TlsSend(TlsSession* s, const unsigned char* data, int length) {
  if (length <= 0) return 0;
  int r, number;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    ERR_clear_error();
    errno = 0;
    r = SSL_write(s->ssl, data, length);
    const int saved_errno = errno;
    if (r > 0) return r;
    number = AfterCall(s, r, saved_errno);
  }
  // A send after the peer's close is a send on a closed connection.
  SetLastSocketError(number == 0 ? kReset : number);
  return -1;
}

int TlsRecv(TlsSession* s, unsigned char* buffer, int length) {
  if (length <= 0) return 0;
  // Reading ahead is off: a "would block" leaves no whole record unseen
  // behind the socket's back, as tls.h promises.
  int number;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(s->ssl, buffer, length);
    const int saved_errno = errno;
    if (r > 0) return r;
    number = AfterCall(s, r, saved_errno);
  }
  if (number == 0) return 0;
  SetLastSocketError(number);
  return -1;
}

void TlsDescribe(TlsSession* s, char* buf, std::size_t size) {
  if (size == 0) return;
  if (s == nullptr || s->ssl == nullptr) {
    buf[0] = '\0';
    return;
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  char text[128];
  std::snprintf(text, sizeof text, "%s %s", SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl));
  CopyCut(buf, size, text);
}

void TlsFailureText(char* buf, std::size_t size) { CopyCut(buf, size, t_detail); }

TlsFailure TlsLastFailure() { return t_failure; }

void TlsShutdown(TlsSession* s, int timeout_ms) {
  if (s == nullptr || s->ssl == nullptr) return;
  const long long deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    int err;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->failed || !SSL_is_init_finished(s->ssl)) return;
      ERR_clear_error();
      const int r = SSL_shutdown(s->ssl);
      // 0: our close_notify is out; the peer's is not waited for.
      if (r >= 0) return;
      err = SSL_get_error(s->ssl, r);
      ERR_clear_error();
    }
    if (err != SSL_ERROR_WANT_WRITE) return;
    if (WaitUntil(s->fd, POLLOUT, deadline) != 1) return;
  }
}

void TlsFree(TlsSession* s) {
  if (s == nullptr) return;
  if (s->pending != nullptr) SSL_SESSION_free(s->pending);
  SSL_free(s->ssl);
  SSL_CTX_free(s->ctx);
  delete s;
}

}  // namespace plk::platform
