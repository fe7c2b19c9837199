// TLS client sessions through the system's SChannel (secur32), crypt32 and
// bcrypt, so the DLL needs nothing beyond the system's own libraries.
//
// SChannel only turns bytes into records and back; this file moves them over
// the non-blocking socket: the handshake, sending, receiving and the close.
// The server's certificate is checked in tls_verify.cpp, the credentials
// read in tls_credentials.cpp.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fault_points.h"
#include "platform/tls.h"
#include "platform/tls_alerts.h"
#include "platform/win32/tls_internal.h"

namespace plk::platform {

using namespace win32_tls;

namespace win32_tls {

thread_local char g_failure_text[256];

}  // namespace win32_tls

namespace {

// One socket read. Small reads are expensive on some systems (each costs a
// round through a server process), so a read takes whatever has arrived.
constexpr int kRecvChunk = 64 * 1024;
// A read plus the unfinished record in front of it (a record is at most
// 16 KiB of data plus its header and trailer).
constexpr int kInBufferSize = kRecvChunk + 20 * 1024;
// Records encrypted per send: an upload's batch of packets leaves in one go.
constexpr int kRecordsPerSend = 8;
// The longest body a record may have (TLS 1.2's limit; 1.3's is shorter).
constexpr int kMaxRecordBody = 16384 + 2048;
constexpr unsigned char kRecordChangeCipherSpec = 0x14;
constexpr unsigned char kRecordAlert = 0x15;
constexpr unsigned char kRecordHandshake = 0x16;
constexpr unsigned char kHandshakeServerHello = 2;
constexpr unsigned char kHandshakeCertificate = 11;
// The longest server's Certificate message kept for the check before the
// client's certificate goes out: far more than any chain takes.
constexpr long kMaxCertificateMessage = 64 * 1024;
constexpr unsigned char kHandshakeCertificateRequest = 13;
constexpr unsigned char kHandshakeServerHelloDone = 14;
// A ServerHello longer than this names no session the watch could tell.
constexpr std::size_t kMaxServerHello = 4096;

thread_local TlsFailure g_last_failure = TlsFailure::kNone;

}  // namespace

void win32_tls::SetFailureText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_failure_text, sizeof g_failure_text, format, args);
  va_end(args);
}

namespace {

const char* StatusName(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_OK:
      return "SEC_E_OK";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "SEC_E_INSUFFICIENT_MEMORY";
    case SEC_E_INVALID_HANDLE:
      return "SEC_E_INVALID_HANDLE";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "SEC_E_UNSUPPORTED_FUNCTION";
    case SEC_E_TARGET_UNKNOWN:
      return "SEC_E_TARGET_UNKNOWN";
    case SEC_E_INTERNAL_ERROR:
      return "SEC_E_INTERNAL_ERROR";
    case SEC_E_SECPKG_NOT_FOUND:
      return "SEC_E_SECPKG_NOT_FOUND";
    case SEC_E_INVALID_TOKEN:
      return "SEC_E_INVALID_TOKEN";
    case SEC_E_MESSAGE_ALTERED:
      return "SEC_E_MESSAGE_ALTERED";
    case SEC_E_NO_AUTHENTICATING_AUTHORITY:
      return "SEC_E_NO_AUTHENTICATING_AUTHORITY";
    case SEC_E_NO_CREDENTIALS:
      return "SEC_E_NO_CREDENTIALS";
    case SEC_E_UNKNOWN_CREDENTIALS:
      return "SEC_E_UNKNOWN_CREDENTIALS";
    case SEC_E_INCOMPLETE_MESSAGE:
      return "SEC_E_INCOMPLETE_MESSAGE";
    case SEC_E_CONTEXT_EXPIRED:
      return "SEC_E_CONTEXT_EXPIRED";
    case SEC_E_BUFFER_TOO_SMALL:
      return "SEC_E_BUFFER_TOO_SMALL";
    case SEC_E_WRONG_PRINCIPAL:
      return "SEC_E_WRONG_PRINCIPAL";
    case SEC_E_CERT_UNKNOWN:
      return "SEC_E_CERT_UNKNOWN";
    case SEC_E_CERT_EXPIRED:
      return "SEC_E_CERT_EXPIRED";
    case SEC_E_UNTRUSTED_ROOT:
      return "SEC_E_UNTRUSTED_ROOT";
    case SEC_E_ILLEGAL_MESSAGE:
      return "SEC_E_ILLEGAL_MESSAGE";
    case SEC_E_ENCRYPT_FAILURE:
      return "SEC_E_ENCRYPT_FAILURE";
    case SEC_E_DECRYPT_FAILURE:
      return "SEC_E_DECRYPT_FAILURE";
    case SEC_E_ALGORITHM_MISMATCH:
      return "SEC_E_ALGORITHM_MISMATCH";
    case SEC_E_OUT_OF_SEQUENCE:
      return "SEC_E_OUT_OF_SEQUENCE";
    case SEC_E_UNFINISHED_CONTEXT_DELETED:
      return "SEC_E_UNFINISHED_CONTEXT_DELETED";
    case SEC_E_MUTUAL_AUTH_FAILED:
      return "SEC_E_MUTUAL_AUTH_FAILED";
    case SEC_I_CONTINUE_NEEDED:
      return "SEC_I_CONTINUE_NEEDED";
    case SEC_I_INCOMPLETE_CREDENTIALS:
      return "SEC_I_INCOMPLETE_CREDENTIALS";
    case SEC_I_RENEGOTIATE:
      return "SEC_I_RENEGOTIATE";
    case SEC_I_CONTEXT_EXPIRED:
      return "SEC_I_CONTEXT_EXPIRED";
    default:
      return nullptr;
  }
}

}  // namespace

void win32_tls::SetStatusText(const char* call, SECURITY_STATUS status) {
  const char* name = StatusName(status);
  if (name != nullptr) {
    SetFailureText("%s: %s (0x%08lX)", call, name, static_cast<unsigned long>(status));
  } else {
    SetFailureText("%s: 0x%08lX", call, static_cast<unsigned long>(status));
  }
}

namespace {

const char* AlertName(int alert) {
  switch (alert) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 43:
      return "unsupported_certificate";
    case 44:
      return "certificate_revoked";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 49:
      return "access_denied";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 86:
      return "inappropriate_fallback";
    case 90:
      return "user_canceled";
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "unknown";
  }
}

// Follows the server's records during the handshake, as far as they are in
// the clear: whether the first byte starts a TLS record at all, the protocol
// version the server chose, whether it asked for a client certificate, and
// the alert it sent.
class HandshakeWatch {
 public:
  void Feed(const unsigned char* p, int n) {
    for (int i = 0; i < n;) {
      if (!seen_first_) {
        seen_first_ = true;
        not_tls_ = p[i] != kRecordHandshake && p[i] != kRecordAlert;
      }
      if (header_got_ < 5) {
        header_[header_got_++] = p[i++];
        if (header_got_ == 5) {
          record_left_ = header_[3] << 8 | header_[4];
          record_pos_ = 0;
          if (header_[0] == kRecordChangeCipherSpec) encrypted_ = true;
          if (record_left_ == 0) header_got_ = 0;
        }
        continue;
      }
      int take = n - i < record_left_ ? n - i : record_left_;
      if (!encrypted_) {
        if (header_[0] == kRecordAlert) {
          for (int k = 0; k < take; ++k) {
            if (record_pos_ + k == 1) alert_ = p[i + k];
          }
        } else if (header_[0] == kRecordHandshake) {
          FeedHandshake(p + i, take);
        }
      }
      i += take;
      record_pos_ += take;
      record_left_ -= take;
      if (record_left_ == 0) header_got_ = 0;
    }
  }

  bool NotTls() const { return not_tls_; }
  bool AskedForCertificate() const { return asked_for_cert_; }
  void NoteAskedForCertificate() { asked_for_cert_ = true; }
  int Alert() const { return alert_; }
  // Notes the session ID of our ClientHello (the first token, one record
  // of one message, as the system makes it).
  void NoteClientHello(const unsigned char* p, unsigned long n) {
    // Record header 5, message header 4, version 2, random 32, then the ID.
    constexpr unsigned long kIdAt = 5 + 4 + 2 + 32;
    if (n <= kIdAt || p[0] != kRecordHandshake || p[5] != 1) return;
    const unsigned long length = p[kIdAt];
    if (length > sizeof client_session_ || n < kIdAt + 1 + length) return;
    std::memcpy(client_session_, p + kIdAt + 1, length);
    client_session_size_ = length;
  }
  // Whether the whole ServerHello came, and then what it says: TLS 1.3 (its
  // supported_versions), and an abbreviated handshake (TLS 1.2: the server
  // took the session our ClientHello named).
  bool ServerHelloDone() const { return server_hello_done_; }
  bool Tls13() const { return tls13_; }
  bool Resumed() const { return resumed_; }
  // Whether the server's part of the handshake went past its Certificate
  // message: its ServerHelloDone, or a ChangeCipherSpec.
  bool ServerWentOn() const { return server_hello_done_seen_ || encrypted_; }
  // The ServerHello's version (0x0303 for TLS 1.2, and for 1.3, which names
  // itself in an extension); 0 before it came.
  int ServerVersion() const { return server_version_got_ == 2 ? server_version_ : 0; }
  // The server's Certificate message (its body), once it came whole in the
  // clear (TLS 1.2); too_long when it was longer than is kept.
  bool CertificateMessageDone() const { return certificate_done_; }
  bool CertificateMessageTooLong() const { return certificate_too_long_; }
  std::span<const unsigned char> CertificateMessage() const { return certificate_; }

 private:
  void FeedHandshake(const unsigned char* p, int n) {
    for (int i = 0; i < n;) {
      if (message_got_ < 4) {
        message_[message_got_++] = p[i++];
        if (message_got_ == 4) {
          if (message_[0] == kHandshakeCertificateRequest) asked_for_cert_ = true;
          if (message_[0] == kHandshakeServerHelloDone) server_hello_done_seen_ = true;
          message_left_ = static_cast<long>(message_[1]) << 16 | message_[2] << 8 | message_[3];
          message_pos_ = 0;
          if (message_[0] == kHandshakeCertificate && !certificate_done_) {
            certificate_too_long_ = message_left_ > kMaxCertificateMessage;
            if (!certificate_too_long_)
              certificate_.reserve(static_cast<std::size_t>(message_left_));
            if (message_left_ == 0) certificate_done_ = true;
          }
          if (message_left_ == 0) message_got_ = 0;
        }
        continue;
      }
      long take = n - i < message_left_ ? n - i : message_left_;
      for (long k = 0; message_[0] == kHandshakeServerHello && k < take; ++k) {
        if (message_pos_ + k < 2 && server_version_got_ < 2) {
          server_version_ = server_version_ << 8 | p[i + k];
          ++server_version_got_;
        }
      }
      if (message_[0] == kHandshakeCertificate && !certificate_done_ && !certificate_too_long_) {
        certificate_.insert(certificate_.end(), p + i, p + i + take);
        if (take == message_left_) certificate_done_ = true;
      }
      if (message_[0] == kHandshakeServerHello && !server_hello_done_) {
        if (server_hello_.size() + static_cast<std::size_t>(take) <= kMaxServerHello) {
          server_hello_.insert(server_hello_.end(), p + i, p + i + take);
        }
        if (take == message_left_) ReadServerHello();
      }
      message_pos_ += take;
      i += static_cast<int>(take);
      message_left_ -= take;
      if (message_left_ == 0) message_got_ = 0;
    }
  }

  // The ServerHello's session ID against ours, and its supported_versions.
  void ReadServerHello() {
    server_hello_done_ = true;
    const std::vector<unsigned char>& h = server_hello_;
    std::size_t pos = 2 + 32;
    if (h.size() < pos + 1) return;
    const std::size_t id_size = h[pos];
    if (h.size() < pos + 1 + id_size) return;
    resumed_ = id_size > 0 && id_size == client_session_size_ &&
               std::memcmp(h.data() + pos + 1, client_session_, id_size) == 0;
    pos += 1 + id_size + 2 + 1;  // the ID, the cipher suite, the compression
    if (h.size() < pos + 2) return;
    const std::size_t end = pos + 2 + (static_cast<std::size_t>(h[pos]) << 8 | h[pos + 1]);
    pos += 2;
    while (end <= h.size() && pos + 4 <= end) {
      const int type = h[pos] << 8 | h[pos + 1];
      const std::size_t size = static_cast<std::size_t>(h[pos + 2]) << 8 | h[pos + 3];
      pos += 4;
      if (pos + size > end) return;
      // supported_versions: the one version the server chose.
      if (type == 43 && size == 2 && h[pos] == 0x03 && h[pos + 1] == 0x04) tls13_ = true;
      pos += size;
    }
    // TLS 1.3 has no abbreviated handshake of this kind: an echoed ID
    // there is the compatibility mode's.
    if (tls13_) resumed_ = false;
  }

  bool seen_first_ = false;
  bool not_tls_ = false;
  bool encrypted_ = false;
  bool asked_for_cert_ = false;
  int alert_ = -1;
  unsigned char header_[5] = {};
  int header_got_ = 0;
  int record_left_ = 0;
  int record_pos_ = 0;
  unsigned char message_[4] = {};
  int message_got_ = 0;
  long message_left_ = 0;
  long message_pos_ = 0;
  int server_version_ = 0;
  int server_version_got_ = 0;
  std::vector<unsigned char> certificate_;
  bool certificate_done_ = false;
  bool certificate_too_long_ = false;
  unsigned char client_session_[32] = {};
  std::size_t client_session_size_ = 0;
  std::vector<unsigned char> server_hello_;
  bool server_hello_done_ = false;
  bool server_hello_done_seen_ = false;
  bool tls13_ = false;
  bool resumed_ = false;
};

// The buffers of one InitializeSecurityContext step: the peer's token in,
// with room for what the call leaves unread (SECBUFFER_EXTRA), and the token
// the call allocates for us to send (FreeContextBuffer frees it). Not
// copied: the descriptors point into it.
struct TokenStep {
  TokenStep(void* data, unsigned long length) {
    in[0] = {length, SECBUFFER_TOKEN, data};
    in[1] = {0, SECBUFFER_EMPTY, nullptr};
    out[0] = {0, SECBUFFER_TOKEN, nullptr};
  }
  TokenStep(const TokenStep&) = delete;
  TokenStep& operator=(const TokenStep&) = delete;

  // How many bytes at the end of the input the call left unread.
  unsigned long Extra() const { return in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0; }

  SecBuffer in[2];
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1];
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
};

}  // namespace

namespace {

// The credentials of one configuration and the system's handle of them,
// shared by every session made with them: the system keeps the sessions it
// may resume within the handle, so a new handle for each connection would
// resume none. Freed when the last session that uses them goes.
struct SharedCredentials {
  SharedCredentials() = default;
  SharedCredentials(const SharedCredentials&) = delete;
  SharedCredentials& operator=(const SharedCredentials&) = delete;
  ~SharedCredentials() {
    if (have_handle) FreeCredentialsHandle(&handle);
  }
  // Freed after the handle, which refers to them.
  Credentials creds;
  CredHandle handle{};
  bool have_handle = false;
};

// The credentials made so far within the process, keyed by CredentialsKey,
// so that a handle (and the sessions the system keeps in it) is never used
// for another identity or trust, nor after a file of them changed. Its own
// lock: connects on several threads meet here, whatever lock the callers
// hold.
class CredentialsCache {
 public:
  std::shared_ptr<SharedCredentials> Take(const std::string& key) {
    AcquireSRWLockExclusive(&lock_);
    std::shared_ptr<SharedCredentials> found;
    for (Entry& e : entries_) {
      if (e.shared != nullptr && e.key == key) {
        e.used = ++clock_;
        found = e.shared;
        break;
      }
    }
    ReleaseSRWLockExclusive(&lock_);
    return found;
  }
  // Keeps shared for key; the least used of a full cache goes (its sessions
  // keep what they use).
  void Put(const std::string& key, const std::shared_ptr<SharedCredentials>& shared) {
    std::shared_ptr<SharedCredentials> gone;
    AcquireSRWLockExclusive(&lock_);
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.shared != nullptr && e.key == key) {
        slot = &e;
        break;
      }
      if (e.shared == nullptr || e.used < slot->used) slot = &e;
    }
    gone.swap(slot->shared);
    slot->key = key;
    slot->shared = shared;
    slot->used = ++clock_;
    ReleaseSRWLockExclusive(&lock_);
  }
  // Forgets what key had, and with it the sessions the system kept for it.
  void Drop(const std::string& key) {
    std::shared_ptr<SharedCredentials> gone;
    AcquireSRWLockExclusive(&lock_);
    for (Entry& e : entries_) {
      if (e.shared != nullptr && e.key == key) {
        gone.swap(e.shared);
        e.key.clear();
      }
    }
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<SharedCredentials> shared;
    unsigned long long used = 0;
  };
  static constexpr int kEntries = 8;
  SRWLOCK lock_ = SRWLOCK_INIT;
  Entry entries_[kEntries];
  unsigned long long clock_ = 0;
};

// Never destroyed: a connect on another thread at the process's end must
// not meet a cache that is gone.
CredentialsCache& CachedCredentials() {
  static CredentialsCache* const cache = new CredentialsCache;
  return *cache;
}

}  // namespace

class TlsSession {
 public:
  TlsSession() { InitializeCriticalSection(&lock_); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  TlsFailure Connect(SocketHandle s, const TlsConfig& config, int timeout_ms);
  int Send(const unsigned char* data, int length);
  int Recv(unsigned char* buffer, int length);
  void Describe(char* buf, std::size_t size);
  void Shutdown(int timeout_ms);
  // Drops the credentials of this session's settings from the cache, with
  // the sessions the system kept in their handle.
  void ForgetCredentials() {
    if (!cache_key_.empty()) CachedCredentials().Drop(cache_key_);
  }

 private:
  class Lock {
   public:
    explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Lock() { LeaveCriticalSection(cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CRITICAL_SECTION* cs_;
  };

  // The credentials for the handshake, with the client certificate when
  // there is one: SCH_CREDENTIALS, else SCHANNEL_CRED.
  TlsFailure AcquireCredentials();
  // Those made for the same settings before, or new ones, then kept.
  TlsFailure TakeCredentials(const TlsConfig& config);
  TlsFailure Handshake(const TlsConfig& config, const char* target, std::int64_t deadline);
  TlsFailure HandshakeFailure(SECURITY_STATUS status);
  bool SendUntil(const unsigned char* data, DWORD length, std::int64_t deadline, TlsFailure* f);
  int Flush();
  int ProcessPostHandshake(unsigned char* data, unsigned long length);
  bool CompleteRecordBuffered() const;
  // The session's first failure is its failure: the text goes with it, so
  // the other thread's next call tells the same.
  void MarkFailed(TlsFailure reason) {
    if (!failed_.load(std::memory_order_acquire)) {
      std::memcpy(failure_text_, g_failure_text, sizeof failure_text_);
      failure_text_[sizeof failure_text_ - 1] = '\0';
      failure_ = reason;
      failed_.store(true, std::memory_order_release);
    }
  }
  // Reports the session's failure to the calling thread: -1.
  int Failed() const {
    std::memcpy(g_failure_text, failure_text_, sizeof g_failure_text);
    g_last_failure = failure_;
    SetLastSocketError(kTlsFailedNumber);
    return -1;
  }

  SocketHandle socket_ = kInvalidSocket;
  CRITICAL_SECTION lock_;
  CredHandle cred_{};
  // The server's certificate is checked from its Certificate message, before
  // the system answers it with ours; and it was.
  bool check_certificate_message_ = false;
  bool certificate_message_checked_ = false;
  CtxtHandle ctx_{};
  bool have_ctx_ = false;
  SecPkgContext_StreamSizes sizes_{};
  DWORD protocol_ = 0;
  HandshakeWatch watch_;

  // The credentials and their handle, shared with the other sessions of the
  // same settings; cred_ is a copy of the handle, which shared_ frees.
  std::shared_ptr<SharedCredentials> shared_;
  Credentials* creds_ = nullptr;
  std::string cache_key_;

  // Receiving side: raw bytes from the socket, and where in them the
  // decrypted data of the last record lies (decrypted in place).
  unsigned char in_[kInBufferSize];
  int in_len_ = 0;
  int plain_off_ = 0;
  int plain_len_ = 0;
  int extra_off_ = 0;
  int extra_len_ = 0;
  bool closed_ = false;

  // Sending side: encrypted bytes the socket has not taken yet, and the
  // count of the caller's bytes they carry.
  unsigned char* out_ = nullptr;
  int out_size_ = 0;
  int out_len_ = 0;
  int out_pos_ = 0;
  int out_plain_ = 0;
  bool out_reported_ = true;
  bool shut_ = false;

  // Set by either side, seen by both.
  std::atomic<bool> failed_{false};
  TlsFailure failure_ = TlsFailure::kNone;
  char failure_text_[sizeof g_failure_text] = {};
};

TlsSession::~TlsSession() {
  if (have_ctx_) DeleteSecurityContext(&ctx_);
  SecureZeroMemory(in_, sizeof in_);
  if (out_ != nullptr) {
    SecureZeroMemory(out_, out_size_);
    delete[] out_;
  }
  DeleteCriticalSection(&lock_);
}

TlsFailure TlsSession::AcquireCredentials() {
  const DWORD certs = creds_->ClientCertificate() != nullptr ? 1 : 0;
  // The certificate is checked by tls_verify.cpp; no certificate of the
  // user's is offered unless the host named one.
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry;
  // SCH_CREDENTIALS first: the only way to TLS 1.3 on the systems that have
  // it. It names the protocols that must not be used.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.cCreds = certs;
  current.paCred = certs != 0 ? creds_->ClientCertificateSlot() : nullptr;
  current.dwFlags = flags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &params;
  SECURITY_STATUS status = seam::Tls13CredentialsRefused()
                               ? SEC_E_UNKNOWN_CREDENTIALS
                               : AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                                           SECPKG_CRED_OUTBOUND, nullptr, &current,
                                                           nullptr, nullptr, &cred_, &expiry);
  if (status == SEC_E_OK) return TlsFailure::kNone;
  // A system that does not know the structure (before Windows 10 1809, and
  // wine) refuses it: SCHANNEL_CRED, which never negotiates TLS 1.3, with
  // TLS 1.2.
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.cCreds = certs;
  cred.paCred = certs != 0 ? creds_->ClientCertificateSlot() : nullptr;
  cred.dwFlags = flags;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                     nullptr, &cred, nullptr, nullptr, &cred_, &expiry);
  if (status == SEC_E_OK) return TlsFailure::kNone;
  SetStatusText("AcquireCredentialsHandle", status);
  // The key was checked against the certificate: what the system refuses
  // now is the pair itself (a kind of key it cannot use).
  return certs != 0 ? TlsFailure::kClientCert : TlsFailure::kSetup;
}

bool TlsSession::SendUntil(const unsigned char* data, DWORD length, std::int64_t deadline,
                           TlsFailure* f) {
  DWORD done = 0;
  while (done < length) {
    int n = SendSome(socket_, data + done, static_cast<int>(length - done));
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    int number = LastSocketError();
    if (n < 0 && number != WSAEWOULDBLOCK && number != WSAEINTR) {
      SetFailureText("send: socket error %d", number);
      *f = TlsFailure::kSocket;
      return false;
    }
    std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0 ||
        WaitWritableOrError(socket_, static_cast<int>(left)) == SocketWait::kTimedOut) {
      SetFailureText("the handshake did not finish in time");
      *f = TlsFailure::kTimedOut;
      return false;
    }
  }
  return true;
}

TlsFailure TlsSession::HandshakeFailure(SECURITY_STATUS status) {
  if (watch_.NotTls()) {
    SetFailureText("the server answered with bytes that are no TLS record");
    return TlsFailure::kNotTls;
  }
  if (const int version = watch_.ServerVersion(); version > 0 && version < 0x0303) {
    SetFailureText(
        "the server offers protocol version %s at most (0x%04X): TLS 1.2 at least is needed",
        version == 0x0302   ? "TLS 1.1"
        : version == 0x0301 ? "TLS 1.0"
                            : "SSL 3.0 or older",
        static_cast<unsigned>(version));
    return TlsFailure::kHandshake;
  }
  int alert = watch_.Alert();
  if (alert >= 0) {
    SetFailureText("the server sent alert %d (%s)", alert, AlertName(alert));
    if (watch_.AskedForCertificate() && (IsClientCertAlert(alert) || alert == 40)) {
      return TlsFailure::kClientCertRefused;
    }
    return TlsFailure::kHandshake;
  }
  SetStatusText("InitializeSecurityContext", status);
  return TlsFailure::kHandshake;
}

TlsFailure TlsSession::Handshake(const TlsConfig& config, const char* target,
                                 std::int64_t deadline) {
  const ULONG flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS |
                      ISC_REQ_MANUAL_CRED_VALIDATION;
  bool first = true;
  bool need_read = false;
  int incomplete_credentials = 0;
  for (;;) {
    if (need_read) {
      if (in_len_ == kInBufferSize) {
        SetFailureText("a handshake record is longer than TLS allows");
        return TlsFailure::kHandshake;
      }
      int n = RecvBytes(socket_, in_ + in_len_, kInBufferSize - in_len_);
      if (n > 0) {
        watch_.Feed(in_ + in_len_, n);
        in_len_ += n;
        if (watch_.NotTls()) return HandshakeFailure(SEC_E_ILLEGAL_MESSAGE);
        need_read = false;
      } else if (n == 0) {
        if (watch_.Alert() >= 0) return HandshakeFailure(SEC_E_ILLEGAL_MESSAGE);
        SetFailureText("the server closed the connection during the handshake");
        return TlsFailure::kPeerClosed;
      } else {
        int number = LastSocketError();
        if (number != WSAEWOULDBLOCK && number != WSAEINTR) {
          if (watch_.Alert() >= 0) return HandshakeFailure(SEC_E_ILLEGAL_MESSAGE);
          SetFailureText("recv: socket error %d", number);
          return number == WSAECONNRESET ? TlsFailure::kPeerClosed : TlsFailure::kSocket;
        }
        std::int64_t left = deadline - MonotonicMilliseconds();
        SocketWait w =
            left > 0 ? WaitReadable(socket_, static_cast<int>(left)) : SocketWait::kTimedOut;
        if (w == SocketWait::kTimedOut) {
          SetFailureText("the handshake did not finish in time");
          return TlsFailure::kTimedOut;
        }
        if (w == SocketWait::kFailed) {
          SetFailureText("select: socket error %d", LastSocketError());
          return TlsFailure::kSocket;
        }
        continue;
      }
    }

    if (const int version = watch_.ServerVersion(); version > 0 && version < 0x0303) {
      // Some systems go on with an older protocol than they were allowed.
      return HandshakeFailure(SEC_E_UNSUPPORTED_FUNCTION);
    }
    if (check_certificate_message_ && !certificate_message_checked_) {
      if (watch_.CertificateMessageTooLong()) {
        SetFailureText("the server's certificate message is longer than %ld bytes",
                       kMaxCertificateMessage);
        return TlsFailure::kUntrusted;
      }
      if (watch_.CertificateMessageDone()) {
        TlsFailure f = VerifyCertificateMessage(watch_.CertificateMessage(), config,
                                                creds_->CaStore(), creds_->CrlStore());
        if (f != TlsFailure::kNone) return f;
        certificate_message_checked_ = true;
      } else if (watch_.ServerHelloDone() && !watch_.Tls13() && !watch_.Resumed() &&
                 watch_.ServerWentOn()) {
        // TLS 1.2 went past the server's Certificate message (a
        // ChangeCipherSpec, or the end of the server's part) without the
        // watch seeing one whole: the client's answer would go out to a
        // server nobody checked. An abbreviated handshake (the session we
        // named) sends no certificate of ours; its server's certificate is
        // checked as a full one's after the handshake.
        SetFailureText(
            "the server's certificate could not be checked before the client's answer (no "
            "whole Certificate message came in the clear)");
        return TlsFailure::kUntrusted;
      }
    }
    TokenStep step(in_, static_cast<unsigned long>(in_len_));
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS status =
        InitializeSecurityContextA(&cred_, first ? nullptr : &ctx_, const_cast<char*>(target),
                                   flags, 0, 0, first ? nullptr : &step.in_desc, 0,
                                   first ? &ctx_ : nullptr, &step.out_desc, &attrs, &expiry);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                  status == SEC_I_INCOMPLETE_CREDENTIALS || status == SEC_E_INCOMPLETE_MESSAGE)) {
      have_ctx_ = true;
    }
    if (first && step.out[0].cbBuffer > 0 && step.out[0].pvBuffer != nullptr) {
      watch_.NoteClientHello(static_cast<const unsigned char*>(step.out[0].pvBuffer),
                             step.out[0].cbBuffer);
    }
    first = false;
    if (step.out[0].cbBuffer > 0 && step.out[0].pvBuffer != nullptr) {
      TlsFailure f = TlsFailure::kNone;
      bool sent = SendUntil(static_cast<unsigned char*>(step.out[0].pvBuffer), step.out[0].cbBuffer,
                            deadline, &f);
      FreeContextBuffer(step.out[0].pvBuffer);
      if (!sent && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) return f;
    }
    switch (status) {
      case SEC_E_OK:
      case SEC_I_CONTINUE_NEEDED:
        if (const unsigned long extra = step.Extra();
            extra > 0 && static_cast<int>(extra) <= in_len_) {
          std::memmove(in_, in_ + in_len_ - extra, extra);
          in_len_ = static_cast<int>(extra);
        } else {
          in_len_ = 0;
        }
        if (status == SEC_E_OK) return TlsFailure::kNone;
        need_read = in_len_ == 0;
        break;
      case SEC_E_INCOMPLETE_MESSAGE:
        need_read = true;
        break;
      case SEC_I_INCOMPLETE_CREDENTIALS:
        // The server wants a certificate the host did not name (or one of
        // another CA): go on without one, and let the server decide.
        watch_.NoteAskedForCertificate();
        if (++incomplete_credentials > 2) return HandshakeFailure(status);
        need_read = false;
        break;
      default:
        return HandshakeFailure(status);
    }
    if (MonotonicMilliseconds() >= deadline) {
      SetFailureText("the handshake did not finish in time");
      return TlsFailure::kTimedOut;
    }
  }
}

// The credentials of config: those made for the same settings before, or
// new ones, read and handed to the system, then kept for the next. The
// shared ones are checked as a full handshake's were: VerifyServer runs on
// every session, resumed or not.
TlsFailure TlsSession::TakeCredentials(const TlsConfig& config) {
  cache_key_ = CredentialsKey(config);
  shared_ = seam::FreshTlsCredentials() ? nullptr : CachedCredentials().Take(cache_key_);
  if (shared_ != nullptr) {
    creds_ = &shared_->creds;
    cred_ = shared_->handle;
    return TlsFailure::kNone;
  }
  // Kept only once the system took them.
  shared_ = std::make_shared<SharedCredentials>();
  creds_ = &shared_->creds;
  if (config.ca_file != nullptr && config.ca_file[0] != '\0') {
    TlsFailure f = creds_->LoadCaFile(config.ca_file);
    if (f != TlsFailure::kNone) return f;
  }
  if (config.crl_file != nullptr && config.crl_file[0] != '\0') {
    TlsFailure f = creds_->LoadCrlFile(config.crl_file);
    if (f != TlsFailure::kNone) return f;
  }
  // The key is read and handed to the system under one scope: see
  // ClientKeyScope.
  std::optional<ClientKeyScope> key_scope;
  if (config.client_cert != nullptr && config.client_cert[0] != '\0') {
    RemoveLeftoverContainers();
    key_scope.emplace();
    if (key_scope->Failed()) {
      SetFailureText(
          "the client key cannot be held in memory alone here (error %lu): it is not read, "
          "so that it is not written to the user's registry",
          static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kClientCert;
    }
    TlsFailure f = creds_->LoadClientCertificate(config);
    if (f != TlsFailure::kNone) return f;
  }
  // The client certificate goes out only to a server whose certificate has
  // passed: the system answers the server's request with the certificate
  // it was given at the start (a system asked to supply it later may send
  // an empty one instead, as wine does), so the server's certificate is
  // checked as it comes in the clear, before the handshake goes on to the
  // client's answer. TLS 1.3 sends it encrypted: there the check comes after
  // the handshake, as without a client certificate.
  TlsFailure f = AcquireCredentials();
  key_scope.reset();
  if (f != TlsFailure::kNone) return f;
  shared_->handle = cred_;
  shared_->have_handle = true;
  CachedCredentials().Put(cache_key_, shared_);
  return TlsFailure::kNone;
}

TlsFailure TlsSession::Connect(SocketHandle s, const TlsConfig& given, int timeout_ms) {
  socket_ = s;
  const std::int64_t deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  if (given.server_name == nullptr || given.server_name[0] == '\0') {
    SetFailureText("no server name to verify");
    return TlsFailure::kSetup;
  }
  // A fully qualified name's trailing dot is no part of what the
  // certificate names, nor of the SNI name.
  char name[256];
  const std::size_t length = std::strlen(given.server_name);
  if (length >= sizeof name) {
    SetFailureText("the server name to verify is too long");
    return TlsFailure::kSetup;
  }
  std::memcpy(name, given.server_name, length + 1);
  if (length > 1 && name[length - 1] == '.') name[length - 1] = '\0';
  TlsConfig config = given;
  config.server_name = name;
  if (OtherAddressForm(config.server_name)) {
    // The system reads it (octal, hexadecimal, fewer parts) as another
    // address than the check would, or as an address where the check
    // would see a name.
    SetFailureText("the address to verify is not in dotted decimal");
    return TlsFailure::kSetup;
  }
  TlsFailure f = TakeCredentials(config);
  if (f != TlsFailure::kNone) return f;
  check_certificate_message_ = creds_->ClientCertificate() != nullptr;
  if (SetSocketBlocking(s, false) != 0) {
    SetFailureText("ioctlsocket: socket error %d", LastSocketError());
    return TlsFailure::kSocket;
  }
  unsigned char address[4];
  // SNI carries DNS names only.
  const char* target = ParseAddress(config.server_name, address) ? nullptr : config.server_name;
  f = Handshake(config, target, deadline);
  if (f != TlsFailure::kNone) return f;

  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesA(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    protocol_ = info.dwProtocol;
  }
  if ((protocol_ & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
    SetFailureText("the server's protocol (0x%lX) is older than TLS 1.2",
                   static_cast<unsigned long>(protocol_));
    return TlsFailure::kHandshake;
  }
  f = VerifyServer(&ctx_, config, creds_->CaStore(), creds_->CrlStore());
  if (f != TlsFailure::kNone) return f;

  SECURITY_STATUS status = QueryContextAttributesA(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
    SetStatusText("QueryContextAttributes", status);
    return TlsFailure::kSetup;
  }
  out_size_ = kRecordsPerSend *
              static_cast<int>(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  out_ = new (std::nothrow) unsigned char[out_size_];
  if (out_ == nullptr) {
    SetFailureText("no memory for the send buffer");
    return TlsFailure::kSetup;
  }
  g_failure_text[0] = '\0';
  return TlsFailure::kNone;
}

int TlsSession::Flush() {
  while (out_pos_ < out_len_) {
    int n = SendSome(socket_, out_ + out_pos_, out_len_ - out_pos_);
    if (n > 0) {
      out_pos_ += n;
      continue;
    }
    int number = LastSocketError();
    if (n < 0 && number == WSAEWOULDBLOCK) return 0;
    if (n == 0) number = WSAECONNRESET;
    SetFailureText("send: socket error %d", number);
    SetLastSocketError(number);
    return -1;
  }
  out_pos_ = out_len_ = 0;
  return 0;
}

int TlsSession::Send(const unsigned char* data, int length) {
  if (!failed_ && shut_) {
    SetFailureText("the session was shut down");
    MarkFailed(TlsFailure::kProtocol);
  }
  if (failed_) return Failed();
  if (length <= 0) return 0;
  if (out_pos_ < out_len_) {
    if (Flush() < 0) return -1;
    if (out_pos_ < out_len_) {
      SetLastSocketError(WSAEWOULDBLOCK);
      return -1;
    }
  }
  if (!out_reported_) {
    // The caller repeats the bytes of the send that would have blocked:
    // they are on their way now.
    out_reported_ = true;
    if (out_plain_ > length) {
      SetFailureText("a send was repeated with fewer bytes than before");
      MarkFailed(TlsFailure::kProtocol);
      return Failed();
    }
    return out_plain_;
  }
  const int max_message = static_cast<int>(sizes_.cbMaximumMessage);
  int taken = 0;
  int used = 0;
  {
    Lock lock(&lock_);
    for (int r = 0; r < kRecordsPerSend && taken < length; ++r) {
      int n = length - taken < max_message ? length - taken : max_message;
      unsigned char* p = out_ + used;
      std::memcpy(p + sizes_.cbHeader, data + taken, static_cast<std::size_t>(n));
      SecBuffer bufs[4];
      bufs[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p};
      bufs[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, p + sizes_.cbHeader};
      bufs[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n};
      bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS status = EncryptMessage(&ctx_, 0, &desc, 0);
      if (status != SEC_E_OK) {
        SetStatusText("EncryptMessage", status);
        MarkFailed(TlsFailure::kProtocol);
        return Failed();
      }
      // The trailer may come out shorter than its room.
      used += static_cast<int>(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
      taken += n;
    }
  }
  out_len_ = used;
  out_pos_ = 0;
  out_plain_ = taken;
  if (Flush() < 0) return -1;
  if (out_pos_ < out_len_) {
    out_reported_ = false;
    SetLastSocketError(WSAEWOULDBLOCK);
    return -1;
  }
  return taken;
}

bool TlsSession::CompleteRecordBuffered() const {
  if (in_len_ < 5) return false;
  int length = in_[3] << 8 | in_[4];
  // A length no record can have goes to the decryption at once, which
  // refuses it.
  return in_len_ >= 5 + length || length > kMaxRecordBody;
}

int TlsSession::ProcessPostHandshake(unsigned char* data, unsigned long length) {
  // TLS 1.3 sends session tickets and key updates after the handshake; the
  // system reports them like a renegotiation and takes them through the
  // context again. TLS 1.2's renegotiation itself is refused.
  if ((protocol_ & SP_PROT_TLS1_3_CLIENT) == 0) {
    SetFailureText("the server asked to renegotiate (SEC_I_RENEGOTIATE), which is refused");
    return -1;
  }
  TokenStep step(data, length);
  ULONG attrs = 0;
  SECURITY_STATUS status;
  {
    Lock lock(&lock_);
    status = InitializeSecurityContextA(
        &cred_, &ctx_, nullptr,
        ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM,
        0, 0, &step.in_desc, 0, nullptr, &step.out_desc, &attrs, nullptr);
  }
  if (step.out[0].pvBuffer != nullptr) {
    // A key update's answer is a few bytes; a socket with no room for
    // them is no longer usable.
    int n = step.out[0].cbBuffer > 0
                ? SendSome(socket_, static_cast<unsigned char*>(step.out[0].pvBuffer),
                           static_cast<int>(step.out[0].cbBuffer))
                : 0;
    bool short_send = n != static_cast<int>(step.out[0].cbBuffer);
    FreeContextBuffer(step.out[0].pvBuffer);
    if (short_send) {
      SetFailureText("the answer to the server's key update could not be sent");
      return -1;
    }
  }
  if (status != SEC_E_OK) {
    SetStatusText("InitializeSecurityContext after the handshake", status);
    return -1;
  }
  return static_cast<int>(step.Extra());
}

int TlsSession::Recv(unsigned char* buffer, int length) {
  if (length <= 0) return 0;
  for (;;) {
    if (plain_len_ > 0) {
      int n = length < plain_len_ ? length : plain_len_;
      std::memcpy(buffer, in_ + plain_off_, static_cast<std::size_t>(n));
      plain_off_ += n;
      plain_len_ -= n;
      if (plain_len_ == 0) {
        SecureZeroMemory(in_, static_cast<std::size_t>(plain_off_));
        std::memmove(in_, in_ + extra_off_, static_cast<std::size_t>(extra_len_));
        in_len_ = extra_len_;
        plain_off_ = extra_off_ = extra_len_ = 0;
      }
      return n;
    }
    if (failed_) return Failed();
    if (closed_) return 0;
    if (CompleteRecordBuffered()) {
      const unsigned char record_type = in_[0];
      SecBuffer bufs[4];
      bufs[0] = {static_cast<unsigned long>(in_len_), SECBUFFER_DATA, in_};
      bufs[1] = {0, SECBUFFER_EMPTY, nullptr};
      bufs[2] = {0, SECBUFFER_EMPTY, nullptr};
      bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS status;
      {
        Lock lock(&lock_);
        status = DecryptMessage(&ctx_, &desc, 0, nullptr);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        // A record split in a way the header did not show: read on.
      } else if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA && data == nullptr) data = &b;
          if (b.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &b;
        }
        int extra_len = extra != nullptr ? static_cast<int>(extra->cbBuffer) : 0;
        if (extra_len > in_len_) extra_len = 0;
        if (status == SEC_I_RENEGOTIATE) {
          int left = ProcessPostHandshake(in_ + in_len_ - extra_len,
                                          static_cast<unsigned long>(extra_len));
          if (left < 0) {
            MarkFailed(TlsFailure::kProtocol);
            continue;
          }
          extra_len = left <= in_len_ ? left : 0;
        }
        int data_len = data != nullptr ? static_cast<int>(data->cbBuffer) : 0;
        if (data_len > 0 && status == SEC_E_OK) {
          plain_off_ = static_cast<int>(static_cast<unsigned char*>(data->pvBuffer) - in_);
          plain_len_ = data_len;
          extra_off_ = in_len_ - extra_len;
          extra_len_ = extra_len;
          continue;
        }
        std::memmove(in_, in_ + in_len_ - extra_len, static_cast<std::size_t>(extra_len));
        in_len_ = extra_len;
        // A record with no data: the peer's close_notify when it is an
        // alert (some systems report that as success), else nothing.
        if (status == SEC_E_OK && record_type == kRecordAlert) closed_ = true;
        continue;
      } else if (status == SEC_I_CONTEXT_EXPIRED) {
        closed_ = true;
        continue;
      } else {
        SetStatusText("DecryptMessage", status);
        MarkFailed(TlsFailure::kProtocol);
        continue;
      }
    }
    if (in_len_ == kInBufferSize) {
      SetFailureText("a record is longer than TLS allows");
      MarkFailed(TlsFailure::kProtocol);
      continue;
    }
    int room = kInBufferSize - in_len_;
    int n = RecvBytes(socket_, in_ + in_len_, room < kRecvChunk ? room : kRecvChunk);
    if (n < 0) return -1;
    if (n == 0) {
      // A plain close, without close_notify.
      closed_ = true;
      continue;
    }
    in_len_ += n;
  }
}

namespace {

// The names Describe gives the negotiated algorithms, as OpenSSL spells the
// parts of a suite name.
struct AlgorithmNameRow {
  ALG_ID id;
  const char* name;
};

constexpr AlgorithmNameRow kExchangeNames[] = {{CALG_ECDH_EPHEM, "ECDHE-"},
                                               {CALG_ECDH, "ECDH-"},
                                               {CALG_DH_EPHEM, "DHE-"},
                                               {CALG_RSA_KEYX, "RSA-"}};
constexpr AlgorithmNameRow kCipherNames[] = {
    {CALG_AES_128, "AES128"}, {CALG_AES_256, "AES256"}, {CALG_3DES, "3DES"}};
constexpr AlgorithmNameRow kHashNames[] = {
    {CALG_SHA_256, "-SHA256"}, {CALG_SHA_384, "-SHA384"}, {CALG_SHA1, "-SHA"}};

const char* AlgorithmName(ALG_ID id, std::span<const AlgorithmNameRow> rows, const char* other) {
  for (const AlgorithmNameRow& row : rows) {
    if (row.id == id) return row.name;
  }
  return other;
}

}  // namespace

void TlsSession::Describe(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status;
  {
    Lock lock(&lock_);
    status = QueryContextAttributesA(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info);
  }
  if (status != SEC_E_OK) {
    std::snprintf(buf, size, "TLS");
    return;
  }
  const char* protocol = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0   ? "TLSv1.3"
                         : (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0 ? "TLSv1.2"
                                                                          : "TLS";
  // The suite as the session names it, where the system tells it: the
  // algorithms' identifiers below leave the signature and the mode out.
  SecPkgContext_CipherInfo suite{};
  suite.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  {
    Lock lock(&lock_);
    status = QueryContextAttributesW(&ctx_, SECPKG_ATTR_CIPHER_INFO, &suite);
  }
  char suite_name[SZ_ALG_MAX_SIZE];
  if (status == SEC_E_OK && suite.szCipherSuite[0] != L'\0' &&
      WideCharToMultiByte(CP_ACP, 0, suite.szCipherSuite, -1, suite_name, sizeof suite_name,
                          nullptr, nullptr) > 1) {
    std::snprintf(buf, size, "%s %s", protocol, suite_name);
    return;
  }
  const char* exchange = AlgorithmName(info.aiExch, kExchangeNames, "");
  const char* cipher = AlgorithmName(info.aiCipher, kCipherNames, "?");
  const char* hash = AlgorithmName(info.aiHash, kHashNames, "");
  std::snprintf(buf, size, "%s %s%s%s", protocol, exchange, cipher, hash);
}

void TlsSession::Shutdown(int timeout_ms) {
  if (shut_ || !have_ctx_ || out_ == nullptr) return;
  shut_ = true;
  const std::int64_t deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  // What a blocked send left goes first, then the alert.
  while (out_pos_ < out_len_ && !failed_) {
    if (Flush() < 0) return;
    if (out_pos_ == out_len_) break;
    std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0 || WaitWritableOrError(socket_, static_cast<int>(left)) != SocketWait::kReady) {
      return;
    }
  }
  SecBuffer out_bufs[1];
  SECURITY_STATUS status;
  {
    Lock lock(&lock_);
    DWORD token = SCHANNEL_SHUTDOWN;
    SecBuffer in_buf = {sizeof token, SECBUFFER_TOKEN, &token};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buf};
    status = ApplyControlToken(&ctx_, &in_desc);
    if (status != SEC_E_OK) return;
    out_bufs[0] = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out_bufs};
    ULONG attrs = 0;
    status = InitializeSecurityContextA(&cred_, &ctx_, nullptr,
                                        ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                            ISC_REQ_STREAM,
                                        0, 0, nullptr, 0, nullptr, &out_desc, &attrs, nullptr);
  }
  if (out_bufs[0].pvBuffer == nullptr) return;
  if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
    TlsFailure ignored = TlsFailure::kNone;
    SendUntil(static_cast<unsigned char*>(out_bufs[0].pvBuffer), out_bufs[0].cbBuffer, deadline,
              &ignored);
  }
  FreeContextBuffer(out_bufs[0].pvBuffer);
}

TlsSession* TlsConnect(SocketHandle s, const TlsConfig& config, int timeout_ms,
                       TlsFailure* failure) {
  g_failure_text[0] = '\0';
  g_last_failure = TlsFailure::kNone;
  TlsFailure ignored;
  if (failure == nullptr) failure = &ignored;
  auto* session = new (std::nothrow) TlsSession;
  if (session == nullptr) {
    SetFailureText("no memory for a TLS session");
    *failure = TlsFailure::kSetup;
    g_last_failure = TlsFailure::kSetup;
    SetLastSocketError(kTlsFailedNumber);
    return nullptr;
  }
  TlsFailure f = session->Connect(s, config, timeout_ms);
  *failure = f;
  g_last_failure = f;
  if (f != TlsFailure::kNone) {
    int number = LastSocketError();
    // A server that failed resumes nothing it gave before.
    session->ForgetCredentials();
    delete session;
    SetLastSocketError(f == TlsFailure::kSocket       ? number
                       : f == TlsFailure::kTimedOut   ? WSAETIMEDOUT
                       : f == TlsFailure::kPeerClosed ? WSAECONNRESET
                                                      : kTlsFailedNumber);
    return nullptr;
  }
  return session;
}

int TlsSend(TlsSession* session, const unsigned char* data, int length) {
  return session->Send(data, length);
}

int TlsRecv(TlsSession* session, unsigned char* buffer, int length) {
  return session->Recv(buffer, length);
}

void TlsDescribe(TlsSession* session, char* buf, std::size_t size) { session->Describe(buf, size); }

void TlsFailureText(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  std::snprintf(buf, size, "%s", g_failure_text);
}

TlsFailure TlsLastFailure() { return g_last_failure; }

void TlsShutdown(TlsSession* session, int timeout_ms) {
  if (session != nullptr) session->Shutdown(timeout_ms);
}

void TlsFree(TlsSession* session) { delete session; }

}  // namespace plk::platform
