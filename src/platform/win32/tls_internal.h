// What the three parts of the Windows TLS backend share: the session
// (tls_session.cpp: handshake, send, receive, shutdown), the verification
// of the server (tls_verify.cpp: chain, policy, names and addresses) and
// the credentials (tls_credentials.cpp: the CA file, the client certificate
// and its key).
#pragma once

// winsock2.h must come before windows.h; security.h wants SECURITY_WIN32.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
// SCH_CREDENTIALS and its TLS_PARAMETERS, which use UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>
// clang-format on

#include <cstddef>
#include <new>
#include <span>
#include <string>

#include "platform/tls.h"

namespace plk::platform::win32_tls {

// The calling thread's last failure in words: what TlsFailureText tells.
extern thread_local char g_failure_text[256];

void SetFailureText(const char* format, ...);
// "call: NAME (0x...)" for a security status.
void SetStatusText(const char* call, SECURITY_STATUS status);

// A dotted IPv4 address (four decimal parts): checked against the
// certificate's IP address entries, and never sent as the SNI name.
bool ParseAddress(const char* name, unsigned char out[4]);

// Whether the system reads the text (inet_addr: octal after a leading 0,
// hexadecimal after 0x, fewer than four parts) as another address than
// ParseAddress does, or as an address where ParseAddress sees a name.
bool OtherAddressForm(const char* name);

// A narrow text as UTF-16 (UTF-8 when it is valid UTF-8, the ANSI code page
// otherwise), in a buffer wiped when dropped: it may be a password.
class WideText {
 public:
  WideText() = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText() {
    if (data_ != nullptr) {
      SecureZeroMemory(data_, count_ * sizeof(wchar_t));
      delete[] data_;
    }
  }

  bool Set(const char* text) {
    UINT page = CP_UTF8;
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

// Removes the key containers that earlier versions made for a client key
// and that a killed host left behind; before a ClientKeyScope, which would
// hide them.
void RemoveLeftoverContainers();

// While a client key is read and handed to SChannel: one thread of the
// user's processes at a time (some systems put every imported PKCS#12 key
// into the one default key container, where a second import would take the
// first one's place), and, where the system's key providers write every key
// to the user's registry and its SChannel reads it from there (wine), with
// the process's user registry root a volatile key of its own, so that the
// key is held in memory alone and never reaches the disk, whatever way the
// process ends; it goes when the scope does. That root is the whole
// process's: another thread's registry calls in those milliseconds see it
// (the library makes none of its own). Elsewhere a verification context and
// a PKCS#12 import with PKCS12_NO_PERSIST_KEY hold the key in memory.
class ClientKeyScope {
 public:
  ClientKeyScope();
  ~ClientKeyScope();
  ClientKeyScope(const ClientKeyScope&) = delete;
  ClientKeyScope& operator=(const ClientKeyScope&) = delete;

  // Whether a key read now would be written where it outlives the process.
  bool Failed() const { return needed_ && !active_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
  wchar_t name_[64] = {};
  HKEY root_ = nullptr;
  bool needed_ = false;
  bool active_ = false;
};

// What a session authenticates with and against: the CA file's roots and
// the client certificate with its key. The key is held where the system
// lets it (see tls_credentials.cpp) and goes when this does.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  // Reads the CA file's certificates: the only roots the chain may end in.
  TlsFailure LoadCaFile(const char* path);
  // Reads the CRL file's CRLs (and nothing else of it).
  TlsFailure LoadCrlFile(const char* path);
  // Reads the client certificate and its key as config names them.
  TlsFailure LoadClientCertificate(const TlsConfig& config);

  // nullptr when no CA file was named: the system's roots.
  HCERTSTORE CaStore() const { return ca_store_; }
  // nullptr when no CRL file was named: no revocation check.
  HCERTSTORE CrlStore() const { return crl_store_; }
  // nullptr when none was named.
  PCCERT_CONTEXT ClientCertificate() const { return client_cert_; }
  PCCERT_CONTEXT* ClientCertificateSlot() { return &client_cert_; }

 private:
  TlsFailure LoadPkcs12(const char* path, const char* password);
  TlsFailure LoadPem(const char* cert_path, const char* key_path, const char* password);
  // Makes client_cert_ of the DER certificate with the key (a PRIVATEKEYBLOB,
  // or a PKCS#1 RSAPrivateKey) attached; a key that cannot be used, or
  // is not the certificate's, is at_fault.
  TlsFailure UseKeyBlob(BYTE* blob, DWORD size, const BYTE* cert, DWORD cert_size,
                        const char* cert_path, const char* key_path, TlsFailure at_fault);
  TlsFailure UseRsaKey(const BYTE* der, DWORD size, const BYTE* cert, DWORD cert_size,
                       const char* cert_path, const char* key_path, TlsFailure at_fault);
  void DropImportedKey(PCCERT_CONTEXT imported);

  HCERTSTORE ca_store_ = nullptr;
  HCERTSTORE crl_store_ = nullptr;
  HCERTSTORE client_store_ = nullptr;
  PCCERT_CONTEXT client_cert_ = nullptr;
  // The provider that holds client_cert_'s key in memory, in no container.
  HCRYPTPROV key_prov_ = 0;
};

// What the credentials of config are known by within the process: every
// setting, what each file holds now (its identity, size, time and a salted
// digest of its bytes) and a salted digest of the key password, never the
// password itself. Two configurations with one key load the same.
std::string CredentialsKey(const TlsConfig& config);

// Verifies the server's certificate of the finished handshake ctx: the chain
// (against ca_store alone when it is given), the SSL policy, and the name or
// address config.server_name. kNone, or the failure with its text set.
// With crl_store, every certificate of the chain but its root is checked
// against its CRLs, from that store alone.
TlsFailure VerifyServer(CtxtHandle* ctx, const TlsConfig& config, HCERTSTORE ca_store,
                        HCERTSTORE crl_store);

// The same checks on the certificates of a TLS 1.2 Certificate message's
// body, as it came in the clear, before the handshake goes on.
TlsFailure VerifyCertificateMessage(std::span<const unsigned char> body, const TlsConfig& config,
                                    HCERTSTORE ca_store, HCERTSTORE crl_store);

}  // namespace plk::platform::win32_tls
