// A TLS client session over a connected stream socket: OpenSSL on POSIX,
// the system's SChannel (secur32, crypt32, bcrypt) on Windows. The
// protocol's bytes go through it unchanged; only the layer under them
// differs.
//
// The socket stays non-blocking under a session, and no call of this
// interface waits on it except TlsConnect and TlsShutdown, which are bounded
// by their time limit. A caller waits for readiness itself (WaitReadable,
// WaitWritableOrError) after a call reports 10035 (would block), and only
// then: TlsRecv gives what the session holds (decrypted bytes, whole
// records) before it reports 10035, so a wait after it strands nothing the
// socket no longer shows.
//
// One thread may send while another receives on the same session (the
// upload's acknowledgement thread does so); the backends serialise what
// must be serialised inside. Two threads never send at once, nor receive.
//
// Every call that can fail reports a Windows Sockets number through
// LastSocketError (10035 would block, 10054 reset, ...), like
// platform/sockets.h. A failure of TLS itself (a bad record, an alert, a
// failed verification) reports kTlsFailedNumber, and TlsFailureText tells
// why.
#pragma once

#include <cstddef>

#include "platform/owner.h"
#include "platform/sockets.h"

namespace plk::platform {

// What the caller asks for. Every text is a path or a name the host gave;
// nullptr or "" means "not given".
struct TlsConfig {
  // The name the server's certificate must carry: a DNS name, or a dotted
  // address checked against the certificate's IP address entries. Always
  // given: there is no way to turn the check off.
  const char* server_name = nullptr;
  // PEM file of the certificates to trust instead of the system's store
  // (OpenSSL's default paths; the Windows chain engine's roots).
  const char* ca_file = nullptr;
  // PEM file of CRLs: when given, every certificate of the chain but the
  // trust anchor must have a current CRL of its issuer there and not be
  // revoked by it. Nothing is fetched.
  const char* crl_file = nullptr;
  // A client certificate, for a server that asks for one: a PEM file
  // holding the certificate (and possibly its chain and key), or a PKCS#12
  // file (.p12 or .pfx).
  const char* client_cert = nullptr;
  // The client certificate's PEM private key when it is a file of its own.
  const char* client_key = nullptr;
  // The password of the key or of the PKCS#12 file. The backend copies
  // nothing of it beyond the handshake and wipes its own copies; the caller
  // wipes the text it passed.
  const char* key_password = nullptr;
};

// Why a session could not be made, or failed later.
enum class TlsFailure : int {
  kNone,
  kSetup,              // the TLS library or credentials could not be set up
  kCaFile,             // the CA file is missing, unreadable or holds no certificate
  kCrlFile,            // the CRL file is missing, unreadable or holds no CRL
  kClientCert,         // the client certificate or its key could not be loaded
  kClientKey,          // the key file given apart from the certificate cannot be used
  kSocket,             // a socket call failed: LastSocketError has the number
  kTimedOut,           // the handshake did not finish within its time limit
  kNotTls,             // the peer answered with bytes that are no TLS record
  kPeerClosed,         // the peer closed during the handshake
  kHandshake,          // the handshake failed (an alert, no common protocol)
  kUntrusted,          // the chain does not lead to a trusted root
  kRevoked,            // a certificate of the chain is revoked, or has no current CRL
  kExpired,            // a certificate of the chain is expired or not yet valid
  kNameMismatch,       // the certificate does not carry server_name
  kClientCertRefused,  // the server refused our certificate, or wanted one
  kProtocol,           // after the handshake: a bad record, an alert, renegotiation
};

// The socket number reported for a failure of TLS itself (TlsFailureText
// tells what failed). WSAECONNABORTED: the connection is no longer usable.
inline constexpr int kTlsFailedNumber = 10053;

class TlsSession;

// Runs the handshake on the connected socket s (switched to non-blocking),
// waiting at most timeout_ms in all, and verifies the server's certificate:
// the chain against the trust store or config.ca_file, each certificate's
// validity period, and the name config.server_name. TLS 1.2 at least, 1.3
// where the system has it; renegotiation refused. Returns the session, or
// nullptr with the reason in *failure (and TlsFailureText for the detail).
// The session does not own s.
TlsSession* TlsConnect(SocketHandle s, const TlsConfig& config, int timeout_ms,
                       TlsFailure* failure);

// Encrypts and hands up to length bytes to the socket: the count taken (a
// whole record's worth or less), or -1 with LastSocketError (10035: try again
// after WaitWritableOrError, with the same bytes).
int TlsSend(TlsSession* session, const unsigned char* data, int length);

// Receives up to length decrypted bytes: the count, 0 when the peer closed
// (close_notify or a plain close), or -1 with LastSocketError (10035: the
// session holds nothing more; wait for readability).
int TlsRecv(TlsSession* session, unsigned char* buffer, int length);

// The protocol version and cipher in use, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384",
// cut to size bytes and always terminated.
void TlsDescribe(TlsSession* session, char* buf, std::size_t size);

// The detail of the calling thread's last TLS failure in words (the TLS
// library's reason, or the SEC_E / chain status name), cut to size bytes and
// always terminated; "" when there is none.
void TlsFailureText(char* buf, std::size_t size);

// The calling thread's last TLS failure (kNone when there is none): what
// TlsConnect reported, or why a later TlsSend or TlsRecv failed with
// kTlsFailedNumber (kProtocol; kClientCertRefused when the server's alert
// is about our certificate, which TLS 1.3 sends only after the client's
// handshake has finished).
TlsFailure TlsLastFailure();

// Sends close_notify, waiting at most timeout_ms for room; never waits for
// the peer's. Safe to call on a session whose connection failed.
void TlsShutdown(TlsSession* session, int timeout_ms);

// Frees the session (nullptr is allowed). The socket stays open.
void TlsFree(TlsSession* session);

// A test seam: the next TlsConnect takes the system for one that refuses
// the credentials structure that TLS 1.3 needs (SCH_CREDENTIALS, which
// Windows before 10 version 1809 does not know), so the fallback to
// SCHANNEL_CRED runs where the system would not refuse it. POSIX has no
// such structure. Nothing exported arms it; only the test build has it
// (platform/fault_points.h).
#if defined(PLINKARD_TEST_SEAMS)
void RefuseNextTls13Credentials();
#endif

// A test seam: the next TlsConnect of the Windows backend reads its CA
// file, CRL file and client certificate and hands them to the system anew,
// as the first connect with its settings does, instead of taking the
// credentials kept for them. POSIX keeps its contexts without a seam. Only
// the test build has it.
#if defined(PLINKARD_TEST_SEAMS)
void MakeNextTlsCredentialsAnew();
#endif

struct TlsSessionTraits {
  using Handle = TlsSession*;
  static constexpr TlsSession* kEmpty = nullptr;
  static bool Valid(TlsSession* s) { return s != nullptr; }
  static void Free(TlsSession* s) { TlsFree(s); }
};

// Owns a session: every way out of a scope frees it.
class TlsOwner : public Owner<TlsSessionTraits> {
 public:
  using Owner::Owner;
};

}  // namespace plk::platform
