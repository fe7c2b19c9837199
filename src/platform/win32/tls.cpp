// TLS client sessions through the system's SChannel (secur32) and crypt32,
// so the DLL needs nothing beyond the system's own libraries.
//
// SChannel only turns bytes into records and back; this file moves them over
// the non-blocking socket. The server's certificate is checked here, not by
// SChannel (manual validation): some SChannel versions skip the check unless
// the client asks, and an SSL chain policy may accept a partial chain, so the
// chain's own status, the configured root and the name are each looked at.
#include "platform/tls.h"

// winsock2.h must come before windows.h; security.h wants SECURITY_WIN32.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>
// clang-format on

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "platform/clock.h"
#include "platform/tls_alerts.h"

namespace plk::platform {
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
// A credential file larger than this is no certificate file.
constexpr DWORD kMaxCredentialFile = 1 << 20;

// wininet.h's name for the SSL policy's "skip the name" check.
constexpr DWORD kIgnoreCertNameInvalid = 0x00001000;

// TLS content types, the first byte of each record header. The handshake message type below is a
// different number space: the first byte of a message inside a handshake record.
constexpr unsigned char kRecordChangeCipherSpec = 0x14;
constexpr unsigned char kRecordAlert = 0x15;
constexpr unsigned char kRecordHandshake = 0x16;
constexpr unsigned char kHandshakeCertificateRequest = 13;

// Kept per thread, so two threads with failing sessions do not overwrite each other's text. A
// session keeps its own copy as well (MarkFailed), which Failed puts back here for whichever
// thread asks next.
thread_local char g_failure_text[256];
thread_local TlsFailure g_last_failure = TlsFailure::kNone;

// A text longer than 255 characters is cut and still ends in a NUL. The arguments must not point
// into g_failure_text itself, because it is the buffer being written.
void SetFailureText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_failure_text, sizeof g_failure_text, format, args);
  va_end(args);
}

// Returns nullptr for a status not listed, and SetStatusText then prints the number alone.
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

// With SEC_E_INVALID_TOKEN from InitializeSecurityContext the text is "InitializeSecurityContext:
// SEC_E_INVALID_TOKEN (0x80090308)". The call argument goes in front as it is, so it may be a
// longer phrase than a function name.
void SetStatusText(const char* call, SECURITY_STATUS status) {
  const char* name = StatusName(status);
  if (name != nullptr) {
    SetFailureText("%s: %s (0x%08lX)", call, name, static_cast<unsigned long>(status));
  } else {
    SetFailureText("%s: 0x%08lX", call, static_cast<unsigned long>(status));
  }
}

// Never returns nullptr, since HandshakeFailure hands the result straight to a %s.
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
// the clear: whether the first byte starts a TLS record at all, whether the
// server asked for a client certificate, and the alert it sent.
class HandshakeWatch {
 public:
  // Takes the stream in pieces of any size: header_got_, record_left_ and record_pos_ carry over,
  // so a record, or even its five-byte header, may be split between calls. Each received byte must
  // be fed exactly once and in order, or the record borders are lost.
  void Feed(const unsigned char* p, int n) {
    for (int i = 0; i < n;) {
      if (!seen_first_) {
        seen_first_ = true;
        // Decided by the very first byte the server sends and never again. An HTTP answer begins
        // with 'H' (0x48), which is neither a handshake (0x16) nor an alert (0x15), so it counts
        // as no TLS.
        not_tls_ = p[i] != kRecordHandshake && p[i] != kRecordAlert;
      }
      if (header_got_ < 5) {
        header_[header_got_++] = p[i++];
        if (header_got_ == 5) {
          // The length is big-endian in the last two header bytes: 16 03 03 00 7A announces a
          // handshake record with a body of 0x007A = 122 bytes.
          record_left_ = header_[3] << 8 | header_[4];
          record_pos_ = 0;
          // Records after the server's ChangeCipherSpec are encrypted. Their bytes would read as
          // random message types and alert numbers, so from here on bodies are only counted and
          // skipped.
          if (header_[0] == kRecordChangeCipherSpec) encrypted_ = true;
          if (record_left_ == 0) header_got_ = 0;
        }
        continue;
      }
      int take = n - i < record_left_ ? n - i : record_left_;
      if (!encrypted_) {
        if (header_[0] == kRecordAlert) {
          for (int k = 0; k < take; ++k) {
            // An alert body is a level byte and then the description. record_pos_ finds the second
            // byte even when the two arrive in separate reads.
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
  // For a request that Feed cannot see, as when it travels inside an encrypted record: Handshake
  // calls this when SChannel itself reports that the server wants a certificate.
  void NoteAskedForCertificate() { asked_for_cert_ = true; }
  int Alert() const { return alert_; }

 private:
  // Handshake messages have their own four-byte header, a type and a 24-bit length, and do not
  // follow record borders: one record may hold several messages and one message may span records.
  // The message state is therefore kept apart from the record state. For example, 0B 00 0E 10 is a
  // message of type 11 whose 0x0E10 = 3600 body bytes are skipped.
  void FeedHandshake(const unsigned char* p, int n) {
    for (int i = 0; i < n;) {
      if (message_got_ < 4) {
        message_[message_got_++] = p[i++];
        if (message_got_ == 4) {
          if (message_[0] == kHandshakeCertificateRequest) asked_for_cert_ = true;
          message_left_ = static_cast<long>(message_[1]) << 16 | message_[2] << 8 | message_[3];
          if (message_left_ == 0) message_got_ = 0;
        }
        continue;
      }
      long take = n - i < message_left_ ? n - i : message_left_;
      i += static_cast<int>(take);
      message_left_ -= take;
      if (message_left_ == 0) message_got_ = 0;
    }
  }

  bool seen_first_ = false;
  bool not_tls_ = false;
  bool encrypted_ = false;
  bool asked_for_cert_ = false;
  // -1 stands for no alert, because 0 is a real one (close_notify).
  int alert_ = -1;
  unsigned char header_[5] = {};
  int header_got_ = 0;
  int record_left_ = 0;
  int record_pos_ = 0;
  unsigned char message_[4] = {};
  int message_got_ = 0;
  long message_left_ = 0;
};

// The buffers of one InitializeSecurityContext step: the peer's token in,
// with room for what the call leaves unread (SECBUFFER_EXTRA), and the token
// the call allocates for us to send (FreeContextBuffer frees it). Not
// copied: the descriptors point into it.
struct TokenStep {
  // The second input buffer starts empty so that SChannel can turn it into SECBUFFER_EXTRA. The
  // output pointer starts null because the call allocates the token (ISC_REQ_ALLOCATE_MEMORY). The
  // call rewrites the buffer types, so a step serves one call and the next round builds a new one.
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

// Bytes that may hold a key: the whole allocation is wiped when it is
// dropped or replaced.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { Reset(); }

  // Room for capacity bytes, none of them counted yet, after the old ones
  // are wiped; nullptr when there is no memory.
  BYTE* Allocate(DWORD capacity) {
    // The old bytes go before the new allocation is tried, so after a failure the object is empty
    // and does not still show the previous contents.
    Reset();
    data_ = new (std::nothrow) BYTE[capacity];
    if (data_ != nullptr) capacity_ = capacity;
    return data_;
  }
  // The size must lie within the capacity of the last Allocate. It is set only after the bytes
  // have arrived, so Size() stays 0 for a buffer whose filling failed.
  void SetSize(DWORD size) { size_ = size; }
  void Reset() {
    if (data_ != nullptr) {
      // Wipes the capacity, not the size, since a failed decode or read may have left key bytes
      // that were never counted. SecureZeroMemory is used because a plain memset just before a
      // delete may be optimised away.
      SecureZeroMemory(data_, capacity_);
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  BYTE* Data() { return data_; }
  const BYTE* Data() const { return data_; }
  DWORD Size() const { return size_; }

 private:
  BYTE* data_ = nullptr;
  DWORD capacity_ = 0;
  DWORD size_ = 0;
};

// A file's bytes, at most kMaxCredentialFile of them, with a NUL after them;
// wiped when dropped, since it may hold a key.
class FileBytes {
 public:
  bool Read(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD high = 0;
    DWORD size = GetFileSize(h, &high);
    // The high half matters: a file of 4 GiB and 100 bytes reports a low half of 100 and would
    // otherwise pass as a small one.
    bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= kMaxCredentialFile;
    // One byte more than the file, for the NUL that lets Text() be searched with strstr. An empty
    // file is read successfully and gives an empty text.
    if (ok) ok = bytes_.Allocate(size + 1) != nullptr;
    DWORD got = 0;
    if (ok) ok = ReadFile(h, bytes_.Data(), size, &got, nullptr) && got == size;
    CloseHandle(h);
    if (!ok) return false;
    bytes_.Data()[size] = 0;
    bytes_.SetSize(size);
    return true;
  }

  const unsigned char* Data() const { return bytes_.Data(); }
  DWORD Size() const { return bytes_.Size(); }
  const char* Text() const { return reinterpret_cast<const char*>(bytes_.Data()); }

 private:
  WipedBytes bytes_;
};

// The DER bytes of the index-th PEM block with the given label ("CERTIFICATE")
// in text, decoded into a buffer of its own; wiped when dropped.
class PemBlock {
 public:
  // Finds the next block with label at or after *pos; false when none is left.
  bool Next(const char* text, std::size_t* pos, const char* label) {
    // True means that a block was found and *pos moved past it, not that it was decoded: a damaged
    // block, or one there was no memory for, comes back with Size() 0. Callers must look at the
    // size. The previous block's bytes are wiped even when no further block is found.
    bytes_.Reset();
    char begin[64];
    char end[64];
    std::snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
    std::snprintf(end, sizeof end, "-----END %s-----", label);
    // The dashes are part of the pattern, so the label "PRIVATE KEY" does not match a block headed
    // "RSA PRIVATE KEY" or "ENCRYPTED PRIVATE KEY".
    const char* start = std::strstr(text + *pos, begin);
    if (start == nullptr) return false;
    // Searched from the block's own start, so an END line left over from earlier in the text
    // cannot close it.
    const char* stop = std::strstr(start, end);
    if (stop == nullptr) return false;
    stop += std::strlen(end);
    *pos = static_cast<std::size_t>(stop - text);
    DWORD length = static_cast<DWORD>(stop - start);
    DWORD size = 0;
    // The first call only measures and the second decodes into the buffer. The range handed over
    // includes the BEGIN and END lines, which CRYPT_STRING_BASE64HEADER expects.
    if (!CryptStringToBinaryA(start, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      return true;  // a damaged block: empty, the caller goes on
    }
    if (bytes_.Allocate(size) == nullptr) return true;
    if (!CryptStringToBinaryA(start, length, CRYPT_STRING_BASE64HEADER, bytes_.Data(), &size,
                              nullptr, nullptr)) {
      bytes_.Reset();
      return true;
    }
    bytes_.SetSize(size);
    return true;
  }

  const BYTE* Data() const { return bytes_.Data(); }
  DWORD Size() const { return bytes_.Size(); }

 private:
  WipedBytes bytes_;
};

// One DER element at p[0..n): its tag, and where its contents lie.
bool DerElement(const BYTE* p, DWORD n, BYTE* tag, DWORD* body, DWORD* length) {
  if (n < 2) return false;
  *tag = p[0];
  DWORD pos = 2;
  DWORD len = p[1];
  // Long form: the low seven bits count the length bytes that follow. 30 82 04 A3 has two of them,
  // so the length is 0x04A3 = 1187 and the contents start at offset 4. In the short form, as in 02
  // 01, the second byte is the length itself and the contents start at offset 2.
  if ((len & 0x80) != 0) {
    DWORD count = len & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. Three length bytes at most
    // keep len below 16 MiB, so the shifts cannot overflow.
    if (count == 0 || count > 3 || n < 2 + count) return false;
    len = 0;
    for (DWORD i = 0; i < count; ++i) len = len << 8 | p[2 + i];
    pos += count;
  }
  // Written as a subtraction because pos never exceeds n here, while pos + len need not be
  // compared at all. Callers rely on it: they advance by body + length without checking again.
  if (len > n - pos) return false;
  *body = pos;
  *length = len;
  return true;
}

// The PKCS#1 RSAPrivateKey inside an unencrypted PKCS#8 PrivateKeyInfo:
// SEQUENCE { INTEGER version, SEQUENCE { OID rsaEncryption, ... },
// OCTET STRING key, ... }. False for any other key.
bool RsaKeyOfPkcs8(const BYTE* der, DWORD n, const BYTE** key, DWORD* key_size) {
  static const BYTE kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  BYTE tag;
  DWORD body, len;
  if (!DerElement(der, n, &tag, &body, &len) || tag != 0x30) return false;
  const BYTE* p = der + body;
  // p and left move together over the outer sequence's contents. DerElement has already made sure
  // that body + len is at most left, so the subtractions below cannot wrap.
  DWORD left = len;
  // The version.
  if (!DerElement(p, left, &tag, &body, &len) || tag != 0x02) return false;
  p += body + len;
  left -= body + len;
  // The algorithm.
  if (!DerElement(p, left, &tag, &body, &len) || tag != 0x30) return false;
  // The OID gets its own offsets because body and len must still describe the whole algorithm
  // sequence afterwards, when it is stepped over along with any parameters behind the OID.
  DWORD oid_body, oid_len;
  if (!DerElement(p + body, len, &tag, &oid_body, &oid_len) || tag != 0x06 ||
      oid_len != sizeof kRsaOid || std::memcmp(p + body + oid_body, kRsaOid, oid_len) != 0) {
    return false;
  }
  p += body + len;
  left -= body + len;
  // The key.
  if (!DerElement(p, left, &tag, &body, &len) || tag != 0x04) return false;
  *key = p + body;
  *key_size = len;
  // The outputs are written only on success, and LoadPem depends on that: its rsa_der stays null
  // when the key is of another kind. The result points into der, so der must outlive it.
  return true;
}

// The length test comes first, since a text shorter than the tail would put the comparison before
// its beginning. "CLIENT.P12" ends with ".p12" here.
bool EndsWithNoCase(const char* text, const char* tail) {
  std::size_t n = std::strlen(text);
  std::size_t m = std::strlen(tail);
  return n >= m && _stricmp(text + n - m, tail) == 0;
}

// A dotted IPv4 address (four decimal parts): checked against the
// certificate's IP address entries, and never sent as the SNI name.
bool ParseAddress(const char* name, unsigned char out[4]) {
  int part = 0;
  int value = -1;
  for (const char* p = name;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = (value < 0 ? 0 : value * 10) + (*p - '0');
      if (value > 255) return false;
    } else if (*p == '.' || *p == '\0') {
      // The test for four parts comes before the store, so a fifth part cannot write past out.
      if (value < 0 || part == 4) return false;
      out[part++] = static_cast<unsigned char>(value);
      value = -1;
      if (*p == '\0') return part == 4;
    } else {
      return false;
    }
  }
}

// Whether the system reads the text (inet_addr: octal after a leading 0,
// hexadecimal after 0x, fewer than four parts) as another address than
// ParseAddress does, or as an address where ParseAddress sees a name.
bool OtherAddressForm(const char* name) {
  const ULONG system = inet_addr(name);
  unsigned char decimal[4];
  if (!ParseAddress(name, decimal)) return system != INADDR_NONE;
  return std::memcmp(decimal, &system, 4) != 0;
}

// A narrow text as UTF-16 (UTF-8 when it is valid UTF-8, the ANSI code page
// otherwise), in a buffer wiped when dropped: it may be a password.
class WideText {
 public:
  WideText() = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText() {
    if (data_ != nullptr) {
      // The whole buffer is wiped, including what a conversion that failed halfway may have
      // written.
      SecureZeroMemory(data_, count_ * sizeof(wchar_t));
      delete[] data_;
    }
  }

  bool Set(const char* text) {
    UINT page = CP_UTF8;
    // The length -1 makes the count include the NUL, so an empty text gives n = 1 and a real,
    // empty wide string. MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of being
    // replaced: a lone byte 0xE9 goes on to the ANSI code page.
    int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
      page = CP_ACP;
      n = MultiByteToWideChar(page, 0, text, -1, nullptr, 0);
    }
    if (n <= 0) return false;
    data_ = new (std::nothrow) wchar_t[n];
    if (data_ == nullptr) return false;
    count_ = n;
    return MultiByteToWideChar(page, 0, text, -1, data_, n) == n;
  }

  wchar_t* Get() const { return data_; }

 private:
  wchar_t* data_ = nullptr;
  int count_ = 0;
};

}  // namespace

// One connection. Connect runs once, before anyone else has the session. After that the in_ fields
// belong to the receiving side and the out_ fields to the sending side, which includes Shutdown.
// What the sides share is the SChannel context, guarded by lock_, and the failure state. The
// object is large because the receive buffer lies inside it, so it belongs on the heap, where
// TlsConnect puts it.
class TlsSession {
 public:
  TlsSession() { InitializeCriticalSection(&lock_); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  TlsFailure Connect(SocketHandle s, const TlsConfig& config, int timeout_ms);
  int Send(const unsigned char* data, int length);
  int Recv(unsigned char* buffer, int length);
  bool HasBuffered() const;
  void Describe(char* buf, std::size_t size);
  void Shutdown(int timeout_ms);

 private:
  // Holds the critical section for a scope, so the early returns inside Send and Shutdown release
  // it too.
  class Lock {
   public:
    explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Lock() { LeaveCriticalSection(cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CRITICAL_SECTION* cs_;
  };

  TlsFailure LoadCaFile(const char* path);
  TlsFailure LoadClientCertificate(const TlsConfig& config);
  TlsFailure LoadPkcs12(const char* path, const char* password);
  TlsFailure LoadPem(const char* cert_path, const char* key_path, const char* password);
  TlsFailure ImportKey(BYTE* blob, DWORD size, const char* path);
  TlsFailure AttachKey(const BYTE* cert, DWORD cert_size, const char* path);
  TlsFailure ImportRsaKey(const BYTE* der, DWORD size, bool pkcs8, const char* path);
  void DropImportedKey(PCCERT_CONTEXT imported);
  TlsFailure AcquireCredentials();
  TlsFailure Handshake(const char* target, std::int64_t deadline);
  TlsFailure HandshakeFailure(SECURITY_STATUS status);
  TlsFailure Verify(const TlsConfig& config);
  TlsFailure ChainStatusFailure(DWORD status);
  bool SendUntil(const unsigned char* data, DWORD length, std::int64_t deadline, TlsFailure* f);
  int Flush();
  int ProcessPostHandshake(unsigned char* data, unsigned long length);
  bool CompleteRecordBuffered() const;
  // The session's first failure is its failure: the text goes with it, so
  // the other thread's next call tells the same.
  void MarkFailed(TlsFailure reason) {
    // The caller has just set g_failure_text on this thread. The text and the reason are written
    // before the release store, so a thread that sees failed_ as true also sees those writes.
    // Later failures leave the first one in place.
    if (!failed_.load(std::memory_order_acquire)) {
      std::memcpy(failure_text_, g_failure_text, sizeof failure_text_);
      failure_text_[sizeof failure_text_ - 1] = '\0';
      failure_ = reason;
      failed_.store(true, std::memory_order_release);
    }
  }
  // Reports the session's failure to the calling thread: -1.
  int Failed() const {
    // The texts are kept per thread, so the session's copy is put into the calling thread's
    // buffer, where TlsFailureText and TlsLastFailure look.
    std::memcpy(g_failure_text, failure_text_, sizeof g_failure_text);
    g_last_failure = failure_;
    SetLastSocketError(kTlsFailedNumber);
    return -1;
  }

  SocketHandle socket_ = kInvalidSocket;
  CRITICAL_SECTION lock_;
  CredHandle cred_{};
  // The flags tell the destructor whether cred_ and ctx_ were ever made, so that it frees no
  // handle SChannel did not give out.
  bool have_cred_ = false;
  CtxtHandle ctx_{};
  bool have_ctx_ = false;
  SecPkgContext_StreamSizes sizes_{};
  DWORD protocol_ = 0;
  HandshakeWatch watch_;

  // Null unless the host named a CA file. Verify reads that as its mode: with a store its
  // certificates are the only roots, without one the system's own trust applies.
  HCERTSTORE ca_store_ = nullptr;
  HCERTSTORE client_store_ = nullptr;
  PCCERT_CONTEXT client_cert_ = nullptr;
  // A key container this session made, removed when it ends.
  wchar_t key_container_[128] = {};
  wchar_t key_provider_[128] = {};
  DWORD key_provider_type_ = PROV_RSA_AES;
  // Makes the destructor delete key_container_. It is set for a container that ImportKey created
  // and for one that LoadPkcs12 takes over from the system's import.
  bool owns_container_ = false;

  // Receiving side: raw bytes from the socket, and where in them the
  // decrypted data of the last record lies (decrypted in place).
  unsigned char in_[kInBufferSize];
  // While plain_len_ is 0, in_[0..in_len_) is raw bytes from the socket starting at a record
  // border. While it is positive, the same buffer holds the decrypted record: the data still to
  // hand out at plain_off_, and the raw bytes of later records at extra_off_. Recv reads nothing
  // from the socket until that data is used up.
  int in_len_ = 0;
  int plain_off_ = 0;
  int plain_len_ = 0;
  int extra_off_ = 0;
  int extra_len_ = 0;
  // Set by the peer's close_notify or by a plain close of the connection. Recv then returns 0 on
  // every call, once the decrypted data is gone.
  bool closed_ = false;

  // Sending side: encrypted bytes the socket has not taken yet, and the
  // count of the caller's bytes they carry.
  unsigned char* out_ = nullptr;
  int out_size_ = 0;
  // The bytes from out_pos_ up to out_len_ still wait for the socket, and the two are equal when
  // nothing waits. New records are encrypted only then, since they are written from the start of
  // out_.
  int out_len_ = 0;
  int out_pos_ = 0;
  int out_plain_ = 0;
  // False after a send that encrypted out_plain_ bytes but could not push them all out. The caller
  // was told that it would block and will repeat the bytes, which must then be counted and not
  // encrypted a second time.
  bool out_reported_ = true;
  bool shut_ = false;

  // Set by either side, seen by both.
  std::atomic<bool> failed_{false};
  TlsFailure failure_ = TlsFailure::kNone;
  char failure_text_[sizeof g_failure_text] = {};
};

TlsSession::~TlsSession() {
  // The context goes before the credentials and the certificate they were made with, and the key
  // container last, when nothing of this session uses the key any more.
  if (have_ctx_) DeleteSecurityContext(&ctx_);
  if (have_cred_) FreeCredentialsHandle(&cred_);
  if (client_cert_ != nullptr) CertFreeCertificateContext(client_cert_);
  if (client_store_ != nullptr) CertCloseStore(client_store_, 0);
  if (ca_store_ != nullptr) CertCloseStore(ca_store_, 0);
  if (owns_container_) {
    HCRYPTPROV prov = 0;
    // An empty provider name means the default provider of the type, which is how ImportKey makes
    // its container. CRYPT_DELETEKEYSET gives back no usable handle, so there is nothing to
    // release.
    CryptAcquireContextW(&prov, key_container_, key_provider_[0] != 0 ? key_provider_ : nullptr,
                         key_provider_type_, CRYPT_DELETEKEYSET);
  }
  // The buffer may still hold decrypted data that nobody fetched.
  SecureZeroMemory(in_, sizeof in_);
  if (out_ != nullptr) {
    SecureZeroMemory(out_, out_size_);
    delete[] out_;
  }
  DeleteCriticalSection(&lock_);
}

// Collects the certificates in a store that exists in memory only. Blocks that cannot be decoded
// or added are passed over, but a file that yields none is an error: an empty set of roots would
// fail every server later with a less clear reason.
TlsFailure TlsSession::LoadCaFile(const char* path) {
  FileBytes file;
  if (!file.Read(path)) {
    SetFailureText("the CA file %s cannot be read (error %lu)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kCaFile;
  }
  ca_store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (ca_store_ == nullptr) {
    SetFailureText("CertOpenStore: error %lu", static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kSetup;
  }
  int added = 0;
  std::size_t pos = 0;
  PemBlock block;
  while (block.Next(file.Text(), &pos, "CERTIFICATE")) {
    // Next has already moved pos past the damaged block, so the loop still comes to an end.
    if (block.Size() == 0) continue;
    if (CertAddEncodedCertificateToStore(ca_store_, X509_ASN_ENCODING, block.Data(), block.Size(),
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    SetFailureText("the CA file %s holds no certificate", path);
    return TlsFailure::kCaFile;
  }
  return TlsFailure::kNone;
}

namespace {

// Reads DER elements one after the other.
struct Der {
  // A view into bytes that someone else owns: p is the next unread element and n the bytes left.
  // An element's contents are a Der again, which is how nested structures are walked.
  const BYTE* p = nullptr;
  DWORD n = 0;

  // Takes the next element, which must have the tag; *body (when given)
  // gets its contents.
  bool Take(BYTE tag, Der* body = nullptr) {
    BYTE t;
    DWORD start, length;
    // On a wrong tag or a bad length nothing moves, neither this view nor *body, so a caller may
    // test for an optional element and go on.
    if (!DerElement(p, n, &t, &start, &length) || t != tag) return false;
    if (body != nullptr) {
      body->p = p + start;
      body->n = length;
    }
    p += start + length;
    n -= start + length;
    return true;
  }
  bool Is(const BYTE* oid, DWORD length) const {
    // The length is compared first, so a view that was never filled (null, 0) is simply unequal
    // and memcmp is not reached.
    return n == length && std::memcmp(p, oid, length) == 0;
  }
};

// These are the contents of OBJECT IDENTIFIER elements, without tag and length, since that is what
// Take leaves in the view that Is compares.
constexpr BYTE kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr BYTE kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr BYTE kOidHmacSha1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
constexpr BYTE kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr BYTE kOidAes128Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
constexpr BYTE kOidAes192Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
constexpr BYTE kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
// More rounds than any key file uses; a file asking for more is refused
// rather than left to stall the connect.
constexpr DWORD kMaxKdfRounds = 1000000;

// One of several byte ranges that Digest hashes as if they lay end to end. It owns nothing.
struct Part {
  const BYTE* p;
  DWORD n;
};

// Hashes the parts in order, so no joined copy has to be made and wiped. size must be the digest
// length of alg (20 for SHA-1, 32 for SHA-256): any other length makes the result false, and out
// counts only when it is true.
bool Digest(HCRYPTPROV prov, ALG_ID alg, const Part* parts, int count, BYTE* out, DWORD size) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(prov, alg, 0, 0, &h)) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = CryptHashData(h, parts[i].p, parts[i].n, 0) != FALSE;
  DWORD got = size;
  ok = ok && CryptGetHashParam(h, HP_HASHVAL, out, &got, 0) && got == size;
  CryptDestroyHash(h);
  return ok;
}

// HMAC over the hash alg (block 64 bytes, digest size bytes) of a || b.
bool Hmac(HCRYPTPROV prov, ALG_ID alg, DWORD size, const BYTE* key, DWORD key_size, Part a, Part b,
          BYTE* out) {
  // The key is padded with zeros to the 64-byte block of SHA-1 and SHA-256. A longer key is
  // replaced by its digest: an 80-byte password becomes 20 or 32 bytes followed by zeros.
  BYTE k[64] = {};
  BYTE ipad[64];
  BYTE opad[64];
  BYTE inner[32];
  bool ok = true;
  if (key_size > sizeof k) {
    Part whole = {key, key_size};
    ok = Digest(prov, alg, &whole, 1, k, size);
  } else {
    std::memcpy(k, key, key_size);
  }
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<BYTE>(k[i] ^ 0x36);
    opad[i] = static_cast<BYTE>(k[i] ^ 0x5C);
  }
  const Part first[] = {{ipad, sizeof ipad}, a, b};
  // The inner hash reads a and b completely before the outer hash below writes out. Pbkdf2 relies
  // on that order, since it passes the same buffer as a and as out. b is left out when empty
  // because its pointer may then be null.
  ok = ok && Digest(prov, alg, first, b.n > 0 ? 3 : 2, inner, size);
  const Part second[] = {{opad, sizeof opad}, {inner, size}};
  ok = ok && Digest(prov, alg, second, 2, out, size);
  SecureZeroMemory(k, sizeof k);
  SecureZeroMemory(ipad, sizeof ipad);
  SecureZeroMemory(opad, sizeof opad);
  SecureZeroMemory(inner, sizeof inner);
  return ok;
}

// Each block is the XOR of a chain of rounds HMACs and yields size bytes, and the last block is
// cut to what is still needed. A 32-byte key from SHA-1 takes two blocks, 20 bytes and then the
// first 12. size must not exceed 32, the room in u and t. out is not usable when the result is
// false.
bool Pbkdf2(HCRYPTPROV prov, ALG_ID alg, DWORD size, const char* password, const Der& salt,
            DWORD rounds, BYTE* out, DWORD out_size) {
  const BYTE* pw = reinterpret_cast<const BYTE*>(password);
  const DWORD pw_size = static_cast<DWORD>(std::strlen(password));
  BYTE u[32];
  BYTE t[32];
  bool ok = true;
  for (DWORD block = 1, done = 0; done < out_size && ok; ++block) {
    // The block number, counted from 1 and big-endian, goes behind the salt in the first HMAC of
    // each chain. It is what makes the blocks differ.
    const BYTE index[4] = {static_cast<BYTE>(block >> 24), static_cast<BYTE>(block >> 16),
                           static_cast<BYTE>(block >> 8), static_cast<BYTE>(block)};
    ok = Hmac(prov, alg, size, pw, pw_size, {salt.p, salt.n}, {index, 4}, u);
    std::memcpy(t, u, size);
    // The chain starts at 1 because the HMAC above was the first round: 2048 rounds are that one
    // and 2047 here.
    for (DWORD r = 1; r < rounds && ok; ++r) {
      ok = Hmac(prov, alg, size, pw, pw_size, {u, size}, {nullptr, 0}, u);
      for (DWORD i = 0; i < size; ++i) t[i] ^= u[i];
    }
    DWORD take = out_size - done < size ? out_size - done : size;
    std::memcpy(out + done, t, take);
    done += take;
  }
  SecureZeroMemory(u, sizeof u);
  SecureZeroMemory(t, sizeof t);
  return ok;
}

// Decrypts a PKCS#8 EncryptedPrivateKeyInfo made with PBES2 (PBKDF2 with
// HMAC-SHA-1 or -SHA-256, AES-CBC), as OpenSSL writes them, into *plain
// (new[]; the caller wipes it): the PrivateKeyInfo. false with the text set
// when the scheme is another or the password is wrong.
bool DecryptPkcs8(const BYTE* der, DWORD size, const char* password, const char* path, BYTE** plain,
                  DWORD* plain_size) {
  Der top{der, size}, info, alg, alg_oid, params, kdf, kdf_oid, kdf_params, salt, scheme,
      scheme_oid, iv, data;
  // Walks the nested sequences from the outside in, and the && chain stops at the first element
  // that does not fit. Views behind that point stay empty, which the code below allows for. The IV
  // and the data must match the 16-byte block of AES.
  bool parsed = top.Take(0x30, &info) && info.Take(0x30, &alg) && alg.Take(0x06, &alg_oid) &&
                alg_oid.Is(kOidPbes2, sizeof kOidPbes2) && alg.Take(0x30, &params) &&
                params.Take(0x30, &kdf) && kdf.Take(0x06, &kdf_oid) &&
                kdf_oid.Is(kOidPbkdf2, sizeof kOidPbkdf2) && kdf.Take(0x30, &kdf_params) &&
                kdf_params.Take(0x04, &salt) && params.Take(0x30, &scheme) &&
                scheme.Take(0x06, &scheme_oid) && scheme.Take(0x04, &iv) && iv.n == 16 &&
                info.Take(0x04, &data) && data.n > 0 && data.n % 16 == 0;
  Der rounds_der;
  // At most four bytes, so that the number fits a DWORD: 02 02 08 00 gives 0x0800 = 2048 rounds.
  // The limit on the value itself is tested further down.
  parsed = parsed && kdf_params.Take(0x02, &rounds_der) && rounds_der.n >= 1 && rounds_der.n <= 4;
  DWORD rounds = 0;
  for (DWORD i = 0; parsed && i < rounds_der.n; ++i) rounds = rounds << 8 | rounds_der.p[i];
  // The key length may follow; the PRF, when given, comes last.
  Der key_length, prf, prf_oid;
  // The optional key length is only stepped over, since the cipher's OID already fixes the key
  // size. Without this step the test for the PRF would meet an INTEGER instead of its SEQUENCE and
  // refuse the file.
  if (parsed && kdf_params.n > 0 && kdf_params.p[0] == 0x02) kdf_params.Take(0x02, &key_length);
  // HMAC-SHA-1 is the standard's default when the file names no PRF, so these values stand when
  // nothing is left in kdf_params.
  ALG_ID hash = CALG_SHA1;
  DWORD hash_size = 20;
  if (parsed && kdf_params.n > 0) {
    parsed = kdf_params.Take(0x30, &prf) && prf.Take(0x06, &prf_oid);
    if (parsed && prf_oid.Is(kOidHmacSha256, sizeof kOidHmacSha256)) {
      hash = CALG_SHA_256;
      hash_size = 32;
    } else if (!parsed || !prf_oid.Is(kOidHmacSha1, sizeof kOidHmacSha1)) {
      parsed = false;
    }
  }
  ALG_ID cipher = 0;
  DWORD key_size = 0;
  if (scheme_oid.Is(kOidAes128Cbc, sizeof kOidAes128Cbc)) {
    cipher = CALG_AES_128;
    key_size = 16;
  } else if (scheme_oid.Is(kOidAes192Cbc, sizeof kOidAes192Cbc)) {
    cipher = CALG_AES_192;
    key_size = 24;
  } else if (scheme_oid.Is(kOidAes256Cbc, sizeof kOidAes256Cbc)) {
    cipher = CALG_AES_256;
    key_size = 32;
  }
  if (!parsed || cipher == 0 || rounds == 0 || rounds > kMaxKdfRounds) {
    SetFailureText(
        "the client key %s is encrypted in a way this system cannot read: "
        "give the certificate as PKCS#12 instead",
        path);
    return false;
  }
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT asks for a provider without a stored key container: the AES key lives only
  // as long as this handle.
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    SetFailureText("CryptAcquireContext: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // The layout CryptImportKey expects of a PLAINTEXTKEYBLOB: header, key length, key bytes. The
  // length passed to the import stops at the real key, so for AES-128 it is 8 + 4 + 16 = 28 bytes
  // and the rest of key is left out.
  struct {
    BLOBHEADER header;
    DWORD size;
    BYTE key[32];
  } blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.aiKeyAlg = cipher;
  blob.size = key_size;
  // A missing password counts as an empty one.
  bool ok = Pbkdf2(prov, hash, hash_size, password != nullptr ? password : "", salt, rounds,
                   blob.key, key_size);
  HCRYPTKEY key = 0;
  ok = ok && CryptImportKey(prov, reinterpret_cast<BYTE*>(&blob),
                            sizeof blob.header + sizeof blob.size + key_size, 0, 0, &key);
  // The raw key is needed no longer once the provider has it, and it is wiped whether or not the
  // import worked.
  SecureZeroMemory(&blob, sizeof blob);
  // Only the IV is set, because CBC is the mode an AES key has by default in CryptoAPI.
  ok = ok && CryptSetKeyParam(key, KP_IV, iv.p, 0);
  BYTE* out = ok ? new (std::nothrow) BYTE[data.n] : nullptr;
  DWORD out_size = data.n;
  if (out != nullptr) {
    std::memcpy(out, data.p, data.n);
    // Decrypts in place. The TRUE marks the final block, so the padding is checked and taken off,
    // and out_size shrinks to the plain length. A wrong password normally shows up here as bad
    // padding.
    ok = CryptDecrypt(key, 0, TRUE, 0, out, &out_size) != FALSE;
  } else {
    ok = false;
  }
  if (key != 0) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  if (!ok) {
    if (out != nullptr) {
      // Wipes data.n bytes, the whole allocation, because a failed decryption may have left plain
      // text in any of it.
      SecureZeroMemory(out, data.n);
      delete[] out;
    }
    SetFailureText("the client key %s cannot be decrypted (wrong password?)", path);
    return false;
  }
  *plain = out;
  *plain_size = out_size;
  return true;
}

// Serialises key imports across the user's processes: some systems put
// every imported PKCS#12 key into the one default key container, where a
// second import at the same time would take the first one's place.
class ImportLock {
 public:
  // The object must end on the thread that made it, since a mutex belongs to the thread whose wait
  // succeeded.
  ImportLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\plinkard-key-import")) {
    if (mutex_ != nullptr) {
      // The wait is bounded: after ten seconds the import goes ahead without the lock instead of
      // holding up the connect. An abandoned mutex, whose owner ended without releasing it, is
      // owned all the same. held_ keeps the destructor from releasing what was never obtained.
      DWORD r = WaitForSingleObject(mutex_, 10000);
      held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
  }
  ~ImportLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;

 private:
  HANDLE mutex_;
  bool held_ = false;
};

// The key container a PKCS#12 import put the certificate's key in, named by
// its provider information, or else by the provider the import left open.
bool ImportedContainer(PCCERT_CONTEXT cert, wchar_t* container, std::size_t container_size,
                       wchar_t* provider, std::size_t provider_size, DWORD* type) {
  // The outputs are usable only when the result is true. provider may come back empty, which
  // stands for the default provider of *type.
  DWORD size = 0;
  if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    BYTE* buf = new (std::nothrow) BYTE[size];
    if (buf == nullptr) return false;
    bool ok = false;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf, &size)) {
      auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf);
      // The names are copied into fixed buffers, so one that does not fit with its NUL is refused
      // rather than cut: a cut name would be that of another container.
      ok = info->pwszContainerName != nullptr && wcslen(info->pwszContainerName) < container_size &&
           (info->pwszProvName == nullptr || wcslen(info->pwszProvName) < provider_size);
      if (ok) {
        wcscpy(container, info->pwszContainerName);
        provider[0] = L'\0';
        if (info->pwszProvName != nullptr) wcscpy(provider, info->pwszProvName);
        *type = info->dwProvType;
      }
    }
    // info and the strings it points to lie inside buf, so the copies above had to come first.
    delete[] buf;
    return ok;
  }
  HCRYPTPROV prov = 0;
  size = sizeof prov;
  // Reached only when the certificate carries no provider information. The handle belongs to the
  // certificate, so it is asked for its names and not released.
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_HANDLE_PROP_ID, &prov, &size) ||
      prov == 0) {
    return false;
  }
  char name[128];
  char prov_name[128];
  DWORD n1 = sizeof name;
  DWORD n2 = sizeof prov_name;
  DWORD n3 = sizeof *type;
  // CryptoAPI gives these names as narrow strings whose lengths include the NUL, so n1 > 1 means
  // that the container name is not empty. The last bytes are checked before the names are
  // converted as NUL-terminated text.
  return CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n1, 0) &&
         CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(prov_name), &n2, 0) &&
         CryptGetProvParam(prov, PP_PROVTYPE, reinterpret_cast<BYTE*>(type), &n3, 0) && n1 > 1 &&
         name[n1 - 1] == '\0' && n2 > 0 && prov_name[n2 - 1] == '\0' &&
         MultiByteToWideChar(CP_ACP, 0, name, -1, container, static_cast<int>(container_size)) >
             0 &&
         MultiByteToWideChar(CP_ACP, 0, prov_name, -1, provider, static_cast<int>(provider_size)) >
             0;
}

// The certificate's private key as a PRIVATEKEYBLOB (new[]; the caller
// wipes it), when its provider lets it out.
BYTE* ExportPrivateKey(PCCERT_CONTEXT cert, DWORD* size) {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD key_use = 0;
  BOOL must_free = FALSE;
  // The silent flag makes the provider fail instead of opening a dialog. A null result is no error
  // for LoadPkcs12: the key is then used where the import left it.
  if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &handle,
                                         &key_use, &must_free)) {
    return nullptr;
  }
  BYTE* blob = nullptr;
  if (key_use != CERT_NCRYPT_KEY_SPEC) {
    // Some systems report a key use that is neither of the two; the key
    // is then under one of them.
    HCRYPTKEY key = 0;
    if ((key_use == AT_KEYEXCHANGE || key_use == AT_SIGNATURE)
            ? CryptGetUserKey(handle, key_use, &key)
            : CryptGetUserKey(handle, AT_KEYEXCHANGE, &key) ||
                  CryptGetUserKey(handle, AT_SIGNATURE, &key)) {
      DWORD n = 0;
      // The first call only measures. A result no longer than the blob header would hold no key.
      if (CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n) && n > sizeof(BLOBHEADER)) {
        blob = new (std::nothrow) BYTE[n];
        if (blob != nullptr && !CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob, &n)) {
          SecureZeroMemory(blob, n);
          delete[] blob;
          blob = nullptr;
        }
        *size = n;
      }
      CryptDestroyKey(key);
    }
    // The provider is released after the key taken from it is destroyed, and only when the
    // certificate does not keep the handle for itself.
    if (must_free) CryptReleaseContext(handle, 0);
  }
  return blob;
}

constexpr BYTE kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr BYTE kOidKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
constexpr BYTE kOidShroudedKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                       0x01, 0x0C, 0x0A, 0x01, 0x02};

// The one private key bag in the unencrypted part of a PKCS#12 file, as
// OpenSSL writes them: *bag gets the bag's value (an EncryptedPrivateKeyInfo
// when *shrouded, else a PrivateKeyInfo). false when there is none, or more
// than one.
bool FindKeyBag(const BYTE* der, DWORD size, Der* bag, bool* shrouded) {
  // The outer layers are the PFX sequence, its version, and a content info of plain data whose
  // octet string holds the list of safes. Tag 0xA0 is the explicit [0] wrapper around a value.
  // *bag points into der, and both outputs may have been written even when the result is false.
  Der top{der, size}, pfx, version, auth, auth_oid, auth_wrap, auth_data, safes;
  if (!top.Take(0x30, &pfx) || !pfx.Take(0x02, &version) || !pfx.Take(0x30, &auth) ||
      !auth.Take(0x06, &auth_oid) || !auth_oid.Is(kOidData, sizeof kOidData) ||
      !auth.Take(0xA0, &auth_wrap) || !auth_wrap.Take(0x04, &auth_data) ||
      !auth_data.Take(0x30, &safes)) {
    return false;
  }
  int found = 0;
  while (safes.n > 0) {
    Der info, oid, wrap, data, contents;
    if (!safes.Take(0x30, &info) || !info.Take(0x06, &oid)) return false;
    // Encrypted parts hold the certificates, which the system's import reads.
    if (!oid.Is(kOidData, sizeof kOidData)) continue;
    if (!info.Take(0xA0, &wrap) || !wrap.Take(0x04, &data) || !data.Take(0x30, &contents)) {
      return false;
    }
    while (contents.n > 0) {
      Der safe_bag, bag_oid, value;
      if (!contents.Take(0x30, &safe_bag) || !safe_bag.Take(0x06, &bag_oid)) return false;
      bool is_shrouded = bag_oid.Is(kOidShroudedKeyBag, sizeof kOidShroudedKeyBag);
      if (!is_shrouded && !bag_oid.Is(kOidKeyBag, sizeof kOidKeyBag)) continue;
      // The view starts at the key structure's own SEQUENCE, tag included, which is what
      // DecryptPkcs8 and RsaKeyOfPkcs8 expect at their first byte.
      if (!safe_bag.Take(0xA0, &value)) return false;
      *bag = value;
      *shrouded = is_shrouded;
      ++found;
    }
  }
  // With several keys nothing here tells which one belongs to the certificate, so the choice is
  // left to the system's import.
  return found == 1;
}

}  // namespace

// Leaves the key in a container that AttachKey then names in the certificate, so it must run
// first. Process ID and object address together keep the names of live sessions apart. The blob's
// header is changed in place, so the caller must pass a writable copy, which it also wipes.
TlsFailure TlsSession::ImportKey(BYTE* blob, DWORD size, const char* path) {
  // The key goes into a key container of this session's own, which it
  // removes at its end.
  swprintf(key_container_, sizeof key_container_ / sizeof key_container_[0], L"plinkard-%lu-%p",
           static_cast<unsigned long>(GetCurrentProcessId()), static_cast<void*>(this));
  key_provider_[0] = L'\0';
  key_provider_type_ = PROV_RSA_AES;
  HCRYPTPROV prov = 0;
  bool ok = CryptAcquireContextW(&prov, key_container_, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET);
  // CRYPT_NEWKEYSET fails when the name already exists, so the session never claims a container it
  // did not make. The flag is set before the import, so that a failed import does not leave an
  // empty container behind.
  if (ok) owns_container_ = true;
  HCRYPTKEY key = 0;
  // AT_KEYEXCHANGE: the key use SChannel signs the handshake with.
  if (ok) {
    reinterpret_cast<BLOBHEADER*>(blob)->aiKeyAlg = CALG_RSA_KEYX;
    ok = CryptImportKey(prov, blob, size, 0, CRYPT_EXPORTABLE, &key);
  }
  // Read before the two calls below, which may change it.
  DWORD error = GetLastError();
  if (key != 0) CryptDestroyKey(key);
  if (prov != 0) CryptReleaseContext(prov, 0);
  if (!ok) {
    SetFailureText("the client key %s cannot be imported (error 0x%08lX)", path,
                   static_cast<unsigned long>(error));
    return TlsFailure::kClientCert;
  }
  return TlsFailure::kNone;
}

// Turns a DER key into the blob form that ImportKey takes. With pkcs8 set the PKCS#1 key is first
// found inside its wrapper; rsa then points into der and nothing is copied.
TlsFailure TlsSession::ImportRsaKey(const BYTE* der, DWORD size, bool pkcs8, const char* path) {
  const BYTE* rsa = der;
  DWORD rsa_size = size;
  if (pkcs8 && !RsaKeyOfPkcs8(der, size, &rsa, &rsa_size)) {
    SetFailureText("the client key %s holds no RSA private key", path);
    return TlsFailure::kClientCert;
  }
  BYTE* blob = nullptr;
  DWORD blob_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa,
                           rsa_size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_size)) {
    SetFailureText("the client key %s cannot be decoded (error 0x%08lX)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  TlsFailure f = ImportKey(blob, blob_size, path);
  // CryptDecodeObjectEx allocated the blob, so LocalFree gives it back, after the wipe: it is the
  // key in the clear.
  SecureZeroMemory(blob, blob_size);
  LocalFree(blob);
  return f;
}

// Makes a fresh context from the encoded bytes instead of reusing an imported one, so no property
// of the import comes along. On failure client_cert_ may already be set, and the destructor frees
// it.
TlsFailure TlsSession::AttachKey(const BYTE* cert, DWORD cert_size, const char* path) {
  client_cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, cert, cert_size);
  if (client_cert_ == nullptr) {
    SetFailureText("the client certificate %s cannot be decoded (error 0x%08lX)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  CRYPT_KEY_PROV_INFO prov_info{};
  // The container, type and key use must be those of ImportKey, because SChannel finds the key
  // through them alone. The provider name stays null here as it did there.
  prov_info.pwszContainerName = key_container_;
  prov_info.dwProvType = PROV_RSA_AES;
  prov_info.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(client_cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov_info)) {
    SetFailureText("the client key of %s cannot be attached (error 0x%08lX)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  return TlsFailure::kNone;
}

// The system's import supplies the certificate. The private key comes from the first of three
// sources that works: the key bag read straight from the file, the imported key exported again, or
// the imported key left in place. In the first two cases the key ends in this session's own
// container and the import's copy is removed.
TlsFailure TlsSession::LoadPkcs12(const char* path, const char* password) {
  FileBytes file;
  if (!file.Read(path)) {
    SetFailureText("the client certificate %s cannot be read (error %lu)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  WideText wide;
  // Null becomes an empty string here; the case of no password at all is tried separately below.
  if (!wide.Set(password != nullptr ? password : "")) {
    SetFailureText("the client certificate's password cannot be converted");
    return TlsFailure::kClientCert;
  }
  CRYPT_DATA_BLOB blob;
  blob.cbData = file.Size();
  blob.pbData = const_cast<BYTE*>(file.Data());
  if (!PFXIsPFXBlob(&blob)) {
    SetFailureText("the client certificate %s is no PKCS#12 file", path);
    return TlsFailure::kClientCert;
  }
  // Held until the function returns, so it covers the import, the copying of the key and the
  // removal of the import's container. Released sooner, another process's import could replace the
  // key in between.
  ImportLock lock;
  // The key stays in memory where the system allows it, and exportable, so
  // that it can be moved into this session's own container below.
  HCERTSTORE store =
      PFXImportCertStore(&blob, wide.Get(), CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
  // For systems that refuse the flag that keeps the key out of a container.
  if (store == nullptr) store = PFXImportCertStore(&blob, wide.Get(), CRYPT_EXPORTABLE);
  // In PKCS#12 an empty password and no password at all derive different keys, so a file made
  // without one may open with only one of the two.
  if (store == nullptr && (password == nullptr || password[0] == '\0')) {
    store = PFXImportCertStore(&blob, nullptr, CRYPT_EXPORTABLE);
  }
  if (store == nullptr) {
    DWORD error = GetLastError();
    SetFailureText("the client certificate %s cannot be opened (wrong password?) (error 0x%08lX)",
                   path, static_cast<unsigned long>(error));
    return TlsFailure::kClientCert;
  }
  // From here the session owns the store, so each early return below leaves the closing to the
  // destructor.
  client_store_ = store;
  // The certificate with a private key is ours; the others are its chain.
  PCCERT_CONTEXT imported = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    // Depending on the system, the import ties the key to the certificate through any one of these
    // properties, so each is asked for by size alone.
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_HANDLE_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &size)) {
      // The enumeration frees the certificate it is handed at each step. Leaving the loop early
      // takes a reference of our own for imported and a release of the loop's.
      imported = CertDuplicateCertificateContext(cert);
      CertFreeCertificateContext(cert);
      break;
    }
  }
  if (imported == nullptr) {
    SetFailureText("the client certificate %s holds no certificate with its key", path);
    return TlsFailure::kClientCert;
  }
  // The key itself is read from the file where it is in a form read here:
  // some systems' import spoils a key whose private exponent is shorter
  // than the modulus.
  Der bag;
  bool shrouded = false;
  if (FindKeyBag(file.Data(), file.Size(), &bag, &shrouded)) {
    BYTE* plain = nullptr;
    DWORD plain_size = 0;
    // A failed decryption does not end the load: the file opened with this password above, so the
    // imported key is tried next. Connect clears the text that was set here if all goes well in
    // the end.
    if (!shrouded || DecryptPkcs8(bag.p, bag.n, password, path, &plain, &plain_size)) {
      TlsFailure f = shrouded ? ImportRsaKey(plain, plain_size, true, path)
                              : ImportRsaKey(bag.p, bag.n, true, path);
      if (plain != nullptr) {
        SecureZeroMemory(plain, plain_size);
        delete[] plain;
      }
      if (f == TlsFailure::kNone) {
        // The encoded bytes belong to imported, so the key must be attached before DropImportedKey
        // frees it.
        f = AttachKey(imported->pbCertEncoded, imported->cbCertEncoded, path);
      }
      DropImportedKey(imported);
      return f;
    }
  }
  // Where the import left the key in a container of the user's (some
  // systems do, even when asked not to), the key moves into this session's
  // own container and the import's goes at once: the key does not outlive
  // its use, and no other import can take its place meanwhile.
  wchar_t container[128];
  wchar_t provider[128];
  DWORD type = 0;
  bool persisted = ImportedContainer(imported, container, sizeof container / sizeof container[0],
                                     provider, sizeof provider / sizeof provider[0], &type);
  DWORD key_size = 0;
  BYTE* key = persisted ? ExportPrivateKey(imported, &key_size) : nullptr;
  if (key == nullptr) {
    // The key stays where the import put it, and goes with the session.
    client_cert_ = imported;
    // The session takes over the import's container, names and type included, so that the
    // destructor deletes it. The buffers on both sides hold 128 characters, so the copies fit.
    if (persisted) {
      wcscpy(key_container_, container);
      wcscpy(key_provider_, provider);
      key_provider_type_ = type;
      owns_container_ = true;
    }
    return TlsFailure::kNone;
  }
  TlsFailure f = ImportKey(key, key_size, path);
  SecureZeroMemory(key, key_size);
  delete[] key;
  if (f == TlsFailure::kNone) f = AttachKey(imported->pbCertEncoded, imported->cbCertEncoded, path);
  DropImportedKey(imported);
  return f;
}

// Takes over the caller's reference: imported must not be used afterwards. The container's name is
// read first, while the certificate still exists, and the container is deleted last, after the
// certificate and the store that may hold it open are gone. client_store_ is cleared so that the
// destructor does not close it again.
void TlsSession::DropImportedKey(PCCERT_CONTEXT imported) {
  wchar_t container[128];
  wchar_t provider[128];
  DWORD type = 0;
  bool persisted = ImportedContainer(imported, container, sizeof container / sizeof container[0],
                                     provider, sizeof provider / sizeof provider[0], &type);
  CertFreeCertificateContext(imported);
  CertCloseStore(client_store_, 0);
  client_store_ = nullptr;
  if (persisted) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container, provider[0] != 0 ? provider : nullptr, type,
                         CRYPT_DELETEKEYSET);
  }
}

// Uses the first certificate in the file and one RSA key, from the key file or, when none is
// named, from the certificate file. Whatever form the key has, it is reduced to PKCS#1 DER,
// decoded to a blob, imported, and then attached to the certificate.
TlsFailure TlsSession::LoadPem(const char* cert_path, const char* key_path, const char* password) {
  FileBytes cert_file;
  if (!cert_file.Read(cert_path)) {
    SetFailureText("the client certificate %s cannot be read (error %lu)", cert_path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  std::size_t pos = 0;
  PemBlock cert_block;
  if (!cert_block.Next(cert_file.Text(), &pos, "CERTIFICATE") || cert_block.Size() == 0) {
    SetFailureText("the client certificate %s holds no certificate", cert_path);
    return TlsFailure::kClientCert;
  }
  FileBytes key_file;
  const FileBytes* keys = &cert_file;
  if (key_path != nullptr && key_path[0] != '\0') {
    if (!key_file.Read(key_path)) {
      SetFailureText("the client key %s cannot be read (error %lu)", key_path,
                     static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kClientCert;
    }
    keys = &key_file;
  } else {
    // Keeps the messages below naming the file that was really searched.
    key_path = cert_path;
  }
  // An RSA key: PKCS#8, encrypted PKCS#8 or PKCS#1.
  PemBlock key_block;
  const BYTE* rsa_der = nullptr;
  DWORD rsa_size = 0;
  BYTE* decrypted = nullptr;
  DWORD decrypted_size = 0;
  pos = 0;
  // The labels are tried in turn, and pos goes back to 0 before each because a damaged block of
  // the previous label would have moved it past the others. Reusing key_block wipes what the
  // earlier try left in it.
  if (key_block.Next(keys->Text(), &pos, "PRIVATE KEY") && key_block.Size() > 0) {
    RsaKeyOfPkcs8(key_block.Data(), key_block.Size(), &rsa_der, &rsa_size);
  } else if (pos = 0;
             key_block.Next(keys->Text(), &pos, "ENCRYPTED PRIVATE KEY") && key_block.Size() > 0) {
    if (!DecryptPkcs8(key_block.Data(), key_block.Size(), password, key_path, &decrypted,
                      &decrypted_size)) {
      return TlsFailure::kClientCert;
    }
    if (!RsaKeyOfPkcs8(decrypted, decrypted_size, &rsa_der, &rsa_size)) {
      SetFailureText("the client key %s cannot be decrypted (wrong password?)", key_path);
    }
  } else if (pos = 0;
             key_block.Next(keys->Text(), &pos, "RSA PRIVATE KEY") && key_block.Size() > 0) {
    // Already PKCS#1, with no wrapper to open. rsa_der points into key_block, which lives until
    // the function ends.
    rsa_der = key_block.Data();
    rsa_size = key_block.Size();
  } else {
    SetFailureText("the client key %s holds no RSA private key", key_path);
  }
  BYTE* blob = nullptr;
  DWORD blob_size = 0;
  DWORD error = 0;
  bool decoded =
      rsa_der != nullptr &&
      CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa_der,
                          rsa_size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_size);
  // Read before the cleanup below, which may change it.
  if (rsa_der != nullptr && !decoded) error = GetLastError();
  // rsa_der may point into decrypted, so the wipe waits until the decoding is over. After this
  // rsa_der is only compared with null.
  if (decrypted != nullptr) {
    SecureZeroMemory(decrypted, decrypted_size);
    delete[] decrypted;
  }
  if (rsa_der == nullptr) return TlsFailure::kClientCert;
  if (!decoded) {
    SetFailureText("the client key %s cannot be decoded (error 0x%08lX)", key_path,
                   static_cast<unsigned long>(error));
    return TlsFailure::kClientCert;
  }
  TlsFailure f = ImportKey(blob, blob_size, key_path);
  SecureZeroMemory(blob, blob_size);
  LocalFree(blob);
  if (f != TlsFailure::kNone) return f;
  return AttachKey(cert_block.Data(), cert_block.Size(), cert_path);
}

// The file name decides the format, in any letter case; other endings are read as PEM. A PKCS#12
// file carries its own key, so client_key is not looked at there.
TlsFailure TlsSession::LoadClientCertificate(const TlsConfig& config) {
  if (EndsWithNoCase(config.client_cert, ".p12") || EndsWithNoCase(config.client_cert, ".pfx")) {
    return LoadPkcs12(config.client_cert, config.key_password);
  }
  return LoadPem(config.client_cert, config.client_key, config.key_password);
}

// Runs after the client certificate is loaded, since the credentials are tied to it here and not
// at the handshake.
TlsFailure TlsSession::AcquireCredentials() {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  if (client_cert_ != nullptr) {
    cred.cCreds = 1;
    cred.paCred = &client_cert_;
  }
  // The certificate is checked here, after the handshake; no certificate
  // of the user's is offered unless the host named one.
  cred.dwFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // TLS 1.3 where the system has it; a system without it refuses the pair,
  // and TLS 1.2 alone is asked for then.
  const DWORD protocols[] = {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_2_CLIENT};
  SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
  // Any failure moves on to the next set of protocols, and the status reported is that of the last
  // try.
  for (DWORD p : protocols) {
    cred.grbitEnabledProtocols = p;
    TimeStamp expiry;
    status =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                  nullptr, &cred, nullptr, nullptr, &cred_, &expiry);
    if (status == SEC_E_OK) {
      have_cred_ = true;
      return TlsFailure::kNone;
    }
  }
  SetStatusText("AcquireCredentialsHandle", status);
  // With a client certificate, unknown credentials mean that SChannel could not use its key, so
  // the host is pointed at the certificate rather than at the TLS setup.
  return client_cert_ != nullptr && status == SEC_E_UNKNOWN_CREDENTIALS ? TlsFailure::kClientCert
                                                                        : TlsFailure::kSetup;
}

// Sends the whole range or fails; *f is written only on failure. The deadline is a point on the
// monotonic clock and the time left is worked out afresh for each wait, so many small sends cannot
// stretch it. Shutdown uses it for its alert as well and ignores the reason.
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
    // An interrupted call is treated like a full socket: wait until it is writable and try again.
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

// Prefers what the server itself sent over SChannel's status, which tends to say less. status
// matters only when watch_ saw neither foreign bytes nor an alert.
TlsFailure TlsSession::HandshakeFailure(SECURITY_STATUS status) {
  if (watch_.NotTls()) {
    SetFailureText("the server answered with bytes that are no TLS record");
    return TlsFailure::kNotTls;
  }
  int alert = watch_.Alert();
  if (alert >= 0) {
    SetFailureText("the server sent alert %d (%s)", alert, AlertName(alert));
    // handshake_failure (40) has many causes, so it counts as a refused client certificate only
    // when the server asked for one: alert 40 after such a request gives kClientCertRefused,
    // without it kHandshake.
    if (watch_.AskedForCertificate() && (IsClientCertAlert(alert) || alert == 40)) {
      return TlsFailure::kClientCertRefused;
    }
    return TlsFailure::kHandshake;
  }
  SetStatusText("InitializeSecurityContext", status);
  return TlsFailure::kHandshake;
}

// Each round gives SChannel the bytes received so far, sends the token it produces and keeps what
// it did not read, until it reports SEC_E_OK. The first round has no input and creates ctx_. A
// null target sends no server name. The lock is not taken because no other thread can have the
// session yet.
TlsFailure TlsSession::Handshake(const char* target, std::int64_t deadline) {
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
        // Only the n new bytes are fed. Those in front of them were already seen, even if SChannel
        // has not used them yet.
        watch_.Feed(in_ + in_len_, n);
        in_len_ += n;
        // Stops here with a clear reason instead of letting SChannel wait for the rest of a record
        // whose length was never one.
        if (watch_.NotTls()) return HandshakeFailure(SEC_E_ILLEGAL_MESSAGE);
        need_read = false;
      } else if (n == 0) {
        // A server often sends an alert and then closes or resets, and the alert says more than
        // the closing does.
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
        // need_read is still true, so the next round tries the read again.
        continue;
      }
    }

    TokenStep step(in_, static_cast<unsigned long>(in_len_));
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS status =
        InitializeSecurityContextA(&cred_, first ? nullptr : &ctx_, const_cast<char*>(target),
                                   flags, 0, 0, first ? nullptr : &step.in_desc, 0,
                                   first ? &ctx_ : nullptr, &step.out_desc, &attrs, &expiry);
    // In these cases the first call has created a context that must be deleted later. After any
    // other result there is none to delete.
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                  status == SEC_I_INCOMPLETE_CREDENTIALS || status == SEC_E_INCOMPLETE_MESSAGE)) {
      have_ctx_ = true;
    }
    first = false;
    // A token can come with a failure too: it is the alert that tells the server why. It is sent
    // as well, but if that send fails, the original status is still the one reported.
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
        // The unread bytes are the last ones of the input and begin the next record. With in_len_
        // 3000 and extra 200, the bytes 2800 to 2999 move to the front and in_len_ becomes 200.
        // After SEC_E_OK they are the first application records, and Recv starts with them.
        if (const unsigned long extra = step.Extra();
            extra > 0 && static_cast<int>(extra) <= in_len_) {
          std::memmove(in_, in_ + in_len_ - extra, extra);
          in_len_ = static_cast<int>(extra);
        } else {
          in_len_ = 0;
        }
        if (status == SEC_E_OK) return TlsFailure::kNone;
        // Bytes already here are used up before the socket is asked again; the server may have
        // nothing more to send until it gets our answer.
        need_read = in_len_ == 0;
        break;
      case SEC_E_INCOMPLETE_MESSAGE:
        // in_ stays as it is and the next read is added behind it, so SChannel sees the record
        // again from its start.
        need_read = true;
        break;
      case SEC_I_INCOMPLETE_CREDENTIALS:
        // The server wants a certificate the host did not name: go on
        // without one, and let the server decide.
        watch_.NoteAskedForCertificate();
        // The same input is offered again, and SChannel then goes on without a certificate. The
        // count ends the loop at the third such answer, in case it keeps asking.
        if (++incomplete_credentials > 2) return HandshakeFailure(status);
        need_read = false;
        break;
      default:
        return HandshakeFailure(status);
    }
    // Rounds that do not wait need this test of their own, since the time is otherwise looked at
    // only when the socket has nothing to read.
    if (MonotonicMilliseconds() >= deadline) {
      SetFailureText("the handshake did not finish in time");
      return TlsFailure::kTimedOut;
    }
  }
}

// status is a set of bits and several may be on; the first match in the table decides. An
// untrusted root (0x20) that is also out of date (0x01) gives kUntrusted, and the text still shows
// the whole value, 0x00000021.
TlsFailure TlsSession::ChainStatusFailure(DWORD status) {
  struct Bit {
    DWORD bit;
    const char* name;
    TlsFailure reason;
  };
  // Untrusted before expired: a chain that leads nowhere says nothing about
  // the dates.
  static const Bit kBits[] = {
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "CERT_TRUST_IS_UNTRUSTED_ROOT", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "CERT_TRUST_IS_PARTIAL_CHAIN", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_IS_NOT_SIGNATURE_VALID",
       TlsFailure::kUntrusted},
      {CERT_TRUST_IS_REVOKED, "CERT_TRUST_IS_REVOKED", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_CYCLIC, "CERT_TRUST_IS_CYCLIC", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE",
       TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS",
       TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_EXTENSION, "CERT_TRUST_INVALID_EXTENSION", TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "CERT_TRUST_INVALID_NAME_CONSTRAINTS",
       TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_TIME_VALID, "CERT_TRUST_IS_NOT_TIME_VALID", TlsFailure::kExpired},
  };
  for (const Bit& b : kBits) {
    if ((status & b.bit) != 0) {
      SetFailureText("certificate chain: %s (0x%08lX)", b.name, static_cast<unsigned long>(status));
      return b.reason;
    }
  }
  // A bit the table does not list still refuses the certificate.
  SetFailureText("certificate chain: status 0x%08lX", static_cast<unsigned long>(status));
  return TlsFailure::kUntrusted;
}

namespace {

// Whether the certificate names the address among its IP address entries.
bool CertificateHasAddress(PCCERT_CONTEXT cert, const unsigned char address[4]) {
  // The extension lies inside the certificate and is not freed, while the decoded list is an
  // allocation of its own. A certificate without alternative names has no address.
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    // The kind is tested before the union is read. A length of 4 leaves out IPv6 entries, which
    // have 16 bytes.
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4 &&
            std::memcmp(e.IPAddress.pbData, address, 4) == 0;
  }
  LocalFree(names);
  return found;
}

// Owners for the verification's handles.
struct CertOwner {
  // Filled in through the address of p by the call that makes the handle. It lets Verify return
  // from any point without a list of releases.
  PCCERT_CONTEXT p = nullptr;
  ~CertOwner() {
    if (p != nullptr) CertFreeCertificateContext(p);
  }
};
struct ChainOwner {
  PCCERT_CHAIN_CONTEXT p = nullptr;
  ~ChainOwner() {
    if (p != nullptr) CertFreeCertificateChain(p);
  }
};
struct EngineOwner {
  HCERTCHAINENGINE p = nullptr;
  ~EngineOwner() {
    if (p != nullptr) CertFreeCertificateChainEngine(p);
  }
};

}  // namespace

// Runs once the handshake is done and tests in order: the chain's status, the root, then the
// policy with the name. Every failure returns at once, so reaching the end means that each test
// passed.
TlsFailure TlsSession::Verify(const TlsConfig& config) {
  CertOwner server;
  SECURITY_STATUS status =
      QueryContextAttributesA(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server.p);
  if (status != SEC_E_OK || server.p == nullptr) {
    SetStatusText("the server sent no certificate: QueryContextAttributes", status);
    return TlsFailure::kUntrusted;
  }
  // Declared after server and before chain, so that they are released in the reverse order: the
  // chain, then its engine, then the certificate. When no CA file is set p stays null, which
  // selects the system's default engine.
  EngineOwner engine;
  if (ca_store_ != nullptr) {
    // The CA file's certificates are the only roots. The structure's size
    // stops before dwExclusiveFlags: every system that knows hExclusiveRoot
    // accepts that size, and some accept no other.
    CERT_CHAIN_ENGINE_CONFIG engine_config{};
    engine_config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    engine_config.hExclusiveRoot = ca_store_;
    engine_config.dwUrlRetrievalTimeout = 1;
    // Limits URL retrieval to what is already in the cache, so that building the chain does not
    // wait on other servers.
    engine_config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    if (!CertCreateCertificateChainEngine(&engine_config, &engine.p)) {
      SetFailureText("CertCreateCertificateChainEngine: error 0x%08lX",
                     static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kSetup;
    }
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With AND the chain must be good for every usage listed, and server authentication is the only
  // one.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  ChainOwner chain;
  // The certificate's own store holds what the server sent along with it, and the intermediates
  // are found there.
  if (!CertGetCertificateChain(engine.p, server.p, nullptr, server.p->hCertStore, &para, 0, nullptr,
                               &chain.p)) {
    SetFailureText("CertGetCertificateChain: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kUntrusted;
  }
  DWORD chain_status = chain.p->TrustStatus.dwErrorStatus;
  if (chain_status != CERT_TRUST_NO_ERROR) return ChainStatusFailure(chain_status);
  // Makes sure that the first chain and its last element exist before they are indexed below.
  if (chain.p->cChain == 0 || chain.p->rgpChain[0]->cElement == 0) {
    SetFailureText("certificate chain: empty");
    return TlsFailure::kUntrusted;
  }
  if (ca_store_ != nullptr) {
    const CERT_SIMPLE_CHAIN* simple = chain.p->rgpChain[0];
    // A chain runs from the server's certificate to the root, so the last element is the root. It
    // is looked up in the CA store itself, whatever the engine accepted.
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = CertFindCertificateInStore(ca_store_, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    if (found == nullptr) {
      SetFailureText("certificate chain: the root is not in the CA file");
      return TlsFailure::kUntrusted;
    }
    // The lookup returned a reference of its own; only its existence mattered.
    CertFreeCertificateContext(found);
  }

  unsigned char address[4];
  bool is_address = ParseAddress(config.server_name, address);
  WideText name;
  if (!is_address && !name.Set(config.server_name)) {
    SetFailureText("the server name cannot be converted");
    return TlsFailure::kSetup;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  // An address is matched below, against the IP address entries alone.
  ssl_para.fdwChecks = is_address ? kIgnoreCertNameInvalid : 0;
  ssl_para.pwszServerName = is_address ? nullptr : name.Get();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS policy_status{};
  policy_status.cbSize = sizeof policy_status;
  // The return value only says that the check could be made. The verdict is in
  // policy_status.dwError and is read below.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.p, &policy, &policy_status)) {
    SetFailureText("CertVerifyCertificateChainPolicy: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kUntrusted;
  }
  switch (static_cast<unsigned long>(policy_status.dwError)) {
    case 0:
      break;
    case static_cast<unsigned long>(CERT_E_CN_NO_MATCH):
      SetFailureText("the certificate does not name %s (CERT_E_CN_NO_MATCH)", config.server_name);
      return TlsFailure::kNameMismatch;
    case static_cast<unsigned long>(CERT_E_EXPIRED):
      SetFailureText("certificate chain: CERT_E_EXPIRED");
      return TlsFailure::kExpired;
    default:
      SetFailureText("certificate chain policy: 0x%08lX",
                     static_cast<unsigned long>(policy_status.dwError));
      return TlsFailure::kUntrusted;
  }
  // For an address the policy was told to skip the name, so this is the only test that ties the
  // certificate to the host. Without it any certificate under a trusted root would do.
  if (is_address && !CertificateHasAddress(server.p, address)) {
    SetFailureText("the certificate does not name %s", config.server_name);
    return TlsFailure::kNameMismatch;
  }
  return TlsFailure::kNone;
}

// The steps depend on each other: the name is settled before anything is loaded, the certificates
// come before the credentials, the credentials before the handshake, and the server is verified
// before a send buffer exists. A failure returns with the session half built, and the destructor
// copes with any of these states.
TlsFailure TlsSession::Connect(SocketHandle s, const TlsConfig& config, int timeout_ms) {
  socket_ = s;
  // One deadline for everything, taken before the files are read. A timeout of zero or less is a
  // deadline that has already come.
  const std::int64_t deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  if (config.server_name == nullptr || config.server_name[0] == '\0') {
    SetFailureText("no server name to verify");
    return TlsFailure::kSetup;
  }
  if (OtherAddressForm(config.server_name)) {
    // The system reads it (octal, hexadecimal, fewer parts) as another
    // address than the check would, or as an address where the check
    // would see a name.
    SetFailureText("the address to verify is not in dotted decimal");
    return TlsFailure::kSetup;
  }
  if (config.ca_file != nullptr && config.ca_file[0] != '\0') {
    TlsFailure f = LoadCaFile(config.ca_file);
    if (f != TlsFailure::kNone) return f;
  }
  if (config.client_cert != nullptr && config.client_cert[0] != '\0') {
    TlsFailure f = LoadClientCertificate(config);
    if (f != TlsFailure::kNone) return f;
  }
  TlsFailure f = AcquireCredentials();
  if (f != TlsFailure::kNone) return f;
  // The waits with a deadline work only on a non-blocking socket: a blocking read would not return
  // to look at the clock. The socket is left in this mode.
  if (SetSocketBlocking(s, false) != 0) {
    SetFailureText("ioctlsocket: socket error %d", LastSocketError());
    return TlsFailure::kSocket;
  }
  unsigned char address[4];
  // SNI carries DNS names only.
  const char* target = ParseAddress(config.server_name, address) ? nullptr : config.server_name;
  f = Handshake(target, deadline);
  if (f != TlsFailure::kNone) return f;

  SecPkgContext_ConnectionInfo info{};
  // If the query fails, protocol_ stays 0 and the test below refuses the connection.
  if (QueryContextAttributesA(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    protocol_ = info.dwProtocol;
  }
  if ((protocol_ & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
    SetFailureText("the server's protocol (0x%lX) is older than TLS 1.2",
                   static_cast<unsigned long>(protocol_));
    return TlsFailure::kHandshake;
  }
  f = Verify(config);
  if (f != TlsFailure::kNone) return f;

  // The sizes depend on the negotiated cipher, so they can be asked for only now.
  SECURITY_STATUS status = QueryContextAttributesA(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
    SetStatusText("QueryContextAttributes", status);
    return TlsFailure::kSetup;
  }
  // Room for a full batch of the largest records. With a header of 5, data of 16384 and a trailer
  // of 36 bytes, that is 8 * 16425 = 131400 bytes.
  out_size_ = kRecordsPerSend *
              static_cast<int>(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  out_ = new (std::nothrow) unsigned char[out_size_];
  if (out_ == nullptr) {
    SetFailureText("no memory for the send buffer");
    return TlsFailure::kSetup;
  }
  // Drops a text that a step left before another way succeeded, as LoadPkcs12 can.
  g_failure_text[0] = '\0';
  return TlsFailure::kNone;
}

// Returns 0 both when everything went out and when the socket is full, so callers compare out_pos_
// with out_len_ to tell. Only a real socket error gives -1, and it does not mark the session as
// failed.
int TlsSession::Flush() {
  while (out_pos_ < out_len_) {
    int n = SendSome(socket_, out_ + out_pos_, out_len_ - out_pos_);
    if (n > 0) {
      out_pos_ += n;
      continue;
    }
    int number = LastSocketError();
    if (n < 0 && number == WSAEWOULDBLOCK) return 0;
    // A send that takes nothing sets no error number, so it is reported as a reset connection.
    if (n == 0) number = WSAECONNRESET;
    SetFailureText("send: socket error %d", number);
    SetLastSocketError(number);
    return -1;
  }
  out_pos_ = out_len_ = 0;
  return 0;
}

// Behaves like a non-blocking send: -1 with WSAEWOULDBLOCK means that the caller must offer the
// same bytes again. For 100000 bytes and records of 16384, six full records and one of 1696 are
// encrypted. If the socket takes only part, the call fails with would-block; the next call pushes
// out the rest and returns 100000 without encrypting anything. One call takes at most eight
// records, so the result may be less than length.
int TlsSession::Send(const unsigned char* data, int length) {
  if (!failed_ && shut_) {
    SetFailureText("the session was shut down");
    MarkFailed(TlsFailure::kProtocol);
  }
  if (failed_) return Failed();
  if (length <= 0) return 0;
  // Older records must leave completely first: TLS records are numbered in order, and out_ is
  // about to be overwritten.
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
    // The bytes are already encrypted and cannot be taken back, and a result larger than length
    // would make no sense to the caller.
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
    // Held for the encryption only. The flush comes after the scope, so a slow socket does not
    // keep the receiving side from decrypting.
    Lock lock(&lock_);
    for (int r = 0; r < kRecordsPerSend && taken < length; ++r) {
      int n = length - taken < max_message ? length - taken : max_message;
      unsigned char* p = out_ + used;
      // EncryptMessage works in place, so the data goes where it will be sent from, behind room
      // for the header.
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
    // The caller sees would-block although its bytes are encrypted. This flag is what lets its
    // next call claim them.
    out_reported_ = false;
    SetLastSocketError(WSAEWOULDBLOCK);
    return -1;
  }
  return taken;
}

bool TlsSession::CompleteRecordBuffered() const {
  // The type, the version and the length take five bytes. 17 03 03 01 00 announces 0x0100 = 256
  // bytes, so the record is whole once 261 bytes are here.
  if (in_len_ < 5) return false;
  int length = in_[3] << 8 | in_[4];
  // A length no record can have goes to the decryption at once, which
  // refuses it.
  return in_len_ >= 5 + length || length > kMaxRecordBody;
}

bool TlsSession::HasBuffered() const {
  // Tells a caller that waits on the socket to call Recv first: these bytes have already left the
  // socket, so the socket would not become readable for them. A complete record may still turn out
  // to carry no data.
  return plain_len_ > 0 || closed_ || failed_ || CompleteRecordBuffered();
}

int TlsSession::ProcessPostHandshake(unsigned char* data, unsigned long length) {
  // TLS 1.3 sends session tickets and key updates after the handshake; the
  // system reports them like a renegotiation and takes them through the
  // context again. TLS 1.2's renegotiation itself is refused.
  if ((protocol_ & SP_PROT_TLS1_3_CLIENT) == 0) {
    SetFailureText("the server asked to renegotiate (SEC_I_RENEGOTIATE), which is refused");
    return -1;
  }
  // data is the tail of in_ that DecryptMessage left over. The result is how many bytes at its end
  // remain unread, so Recv can go on counting from the end of in_; -1 means that the text is set
  // and the session is to be marked failed.
  TokenStep step(data, length);
  ULONG attrs = 0;
  SECURITY_STATUS status;
  {
    // The context changes here, and the sending side may be encrypting with it.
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
    // Covers a partial send as well as an error. An empty token gives 0 on both sides and passes.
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

// Each turn of the loop does the first thing that applies: hand out decrypted data, report a
// failure, report the close, decrypt a buffered record, read from the socket. Data that was
// already decrypted is therefore delivered before a failure or a close is told. 0 means closed, or
// a length of 0.
int TlsSession::Recv(unsigned char* buffer, int length) {
  if (length <= 0) return 0;
  for (;;) {
    // Take 1300 bytes holding one record of 1029 (13 in front, 1000 of data, 16 behind) and 271
    // bytes of the next. A call for 400 leaves plain_off_ at 413 and plain_len_ at 600. The next
    // takes the 600, after which the 271 bytes move from offset 1029 to the front and in_len_
    // becomes 271.
    if (plain_len_ > 0) {
      int n = length < plain_len_ ? length : plain_len_;
      std::memcpy(buffer, in_ + plain_off_, static_cast<std::size_t>(n));
      plain_off_ += n;
      plain_len_ -= n;
      if (plain_len_ == 0) {
        // plain_off_ now points just behind the data, so this clears all of it. It must come
        // before the move, which puts the next record's bytes into the same place.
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
      // Read before the decryption, which works in place and may change the buffer.
      const unsigned char record_type = in_[0];
      SecBuffer bufs[4];
      // SChannel wants four buffers: all the raw bytes in the first, and three empty ones that it
      // turns into header, data, trailer or extra.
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
        // The buffers are found by type, since their positions are SChannel's choice.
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
          // Still counted from the end of in_, so the moves below work the same whether or not a
          // post-handshake message was taken out.
          extra_len = left <= in_len_ ? left : 0;
        }
        int data_len = data != nullptr ? static_cast<int>(data->cbBuffer) : 0;
        if (data_len > 0 && status == SEC_E_OK) {
          plain_off_ = static_cast<int>(static_cast<unsigned char*>(data->pvBuffer) - in_);
          plain_len_ = data_len;
          // The later bytes stay where they are until the data has been read; moving them now
          // would overwrite it.
          extra_off_ = in_len_ - extra_len;
          extra_len_ = extra_len;
          continue;
        }
        // Nothing to hand out, as after a session ticket: the record is dropped, the rest moves to
        // the front, and the loop looks for the next one.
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
        // The loop goes round once more and the failure is returned at the top, so this case takes
        // the same way out as a failure marked by the sending side.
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
    // A socket error, would-block included, is passed on with the socket's own number. The session
    // is not marked as failed, so Recv can be called again.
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
  // Describe joins the names without separators, so the hyphens are part of them: behind the key
  // exchange, in front of the hash. An algorithm missing from its table leaves no stray hyphen.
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

// Gives, for example, "TLSv1.2 ECDHE-AES256-SHA384". An unlisted cipher shows as "?", and an
// unlisted key exchange or hash is left out. A text too long for buf is cut and still ends in a
// NUL.
void TlsSession::Describe(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status;
  {
    Lock lock(&lock_);
    // Asked for again on each call, under the lock, because the other side may be using the
    // context at the same moment.
    status = QueryContextAttributesA(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info);
  }
  if (status != SEC_E_OK) {
    std::snprintf(buf, size, "TLS");
    return;
  }
  const char* protocol = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0   ? "TLSv1.3"
                         : (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0 ? "TLSv1.2"
                                                                          : "TLS";
  const char* exchange = AlgorithmName(info.aiExch, kExchangeNames, "");
  const char* cipher = AlgorithmName(info.aiCipher, kCipherNames, "?");
  const char* hash = AlgorithmName(info.aiHash, kHashNames, "");
  std::snprintf(buf, size, "%s %s%s%s", protocol, exchange, cipher, hash);
}

// Sends close_notify, so that the peer can tell a finished stream from one cut off. It acts once
// and only on a session whose Connect succeeded: out_ is the last thing Connect makes. shut_ is
// set first, so a later Send is refused. It does not wait for the peer's own alert.
void TlsSession::Shutdown(int timeout_ms) {
  if (shut_ || !have_ctx_ || out_ == nullptr) return;
  shut_ = true;
  const std::int64_t deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  // What a blocked send left goes first, then the alert.
  while (out_pos_ < out_len_ && !failed_) {
    // A record cut off in the middle would make the alert unreadable, so if the rest cannot go out
    // in time, no alert is sent.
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
    // This only puts the context into its closing state; the call below then produces the alert to
    // send.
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
  // No token, so there is nothing to send or to free.
  if (out_bufs[0].pvBuffer == nullptr) return;
  if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
    TlsFailure ignored = TlsFailure::kNone;
    SendUntil(static_cast<unsigned char*>(out_bufs[0].pvBuffer), out_bufs[0].cbBuffer, deadline,
              &ignored);
  }
  FreeContextBuffer(out_bufs[0].pvBuffer);
}

// Returns a verified session that the caller gives to TlsFree, or nullptr. It does not close the
// socket in either case. The reason goes to *failure, which may be left null, and to
// TlsLastFailure on this thread.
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
    // Saved because the destructor's many system calls may change the thread's last error.
    int number = LastSocketError();
    delete session;
    // Reasons that have a socket error of their own keep or get one. The others, such as a refused
    // certificate, share kTlsFailedNumber, and the caller asks TlsLastFailure for the rest.
    SetLastSocketError(f == TlsFailure::kSocket       ? number
                       : f == TlsFailure::kTimedOut   ? WSAETIMEDOUT
                       : f == TlsFailure::kPeerClosed ? WSAECONNRESET
                                                      : kTlsFailedNumber);
    return nullptr;
  }
  return session;
}

// The session must not be null here, nor in the receive, buffer and describe calls below; only
// TlsShutdown and TlsFree accept null.
int TlsSend(TlsSession* session, const unsigned char* data, int length) {
  return session->Send(data, length);
}

int TlsRecv(TlsSession* session, unsigned char* buffer, int length) {
  return session->Recv(buffer, length);
}

bool TlsHasBuffered(TlsSession* session) { return session->HasBuffered(); }

void TlsDescribe(TlsSession* session, char* buf, std::size_t size) { session->Describe(buf, size); }

// Gives the calling thread's text, so it must be asked for on the thread whose call failed, before
// another TLS call there replaces it.
void TlsFailureText(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  std::snprintf(buf, size, "%s", g_failure_text);
}

// Also per thread: set by TlsConnect, and by a send or receive on a session that has been marked
// as failed. A plain socket error in either does not change it.
TlsFailure TlsLastFailure() { return g_last_failure; }

void TlsShutdown(TlsSession* session, int timeout_ms) {
  if (session != nullptr) session->Shutdown(timeout_ms);
}

// Sends nothing, so TlsShutdown comes first when the peer should get a close_notify. No other
// thread may still be inside a call on the session, since its lock and buffers go with it.
void TlsFree(TlsSession* session) { delete session; }

}  // namespace plk::platform
