// TLS on the server's listening port (OpenSSL, server side): the settings
// every connection shares, and one connection's session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// OpenSSL's SSL_CTX and SSL, without its headers.
struct ssl_ctx_st;
struct ssl_st;

namespace plk::server {

// The certificate, key and optional client CA of --tls-cert, --tls-key and
// --tls-client-ca, loaded at the start and again on request; sessions
// started before a load go on with the settings they began with.
class TlsServer {
 public:
  TlsServer() = default;
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  // Takes the files in place of those loaded before, if any. false with
  // *error set, the settings as they were.
  bool Load(const std::string& cert, const std::string& key, const std::string& client_ca,
            std::string* error);
  bool Loaded() const { return loaded_.load(); }
  // A new session of the settings loaded last (nullptr when it cannot be
  // made).
  ssl_st* NewSession() const;

 private:
  mutable std::mutex mutex_;  // guards ctx_
  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<bool> loaded_{false};
};

// One connection's TLS session over a non-blocking socket it does not own.
// Recv and Send behave as recv and send with MSG_DONTWAIT: the count, 0 for
// the peer's close, -1 with errno (EAGAIN: wait for the socket; EPROTO: a
// TLS failure, which Failure() tells).
class TlsStream {
 public:
  ~TlsStream();

  // Runs the handshake as the server within ms, ending early when stop_fd
  // becomes readable. A client that starts with anything but a TLS
  // handshake record gets a protocol_version alert and no handshake.
  // nullptr with the reason in *why.
  static std::unique_ptr<TlsStream> Accept(const TlsServer& server, int fd, int stop_fd, int ms,
                                           std::string* why);

  ssize_t Recv(unsigned char* buffer, std::size_t n);
  ssize_t Send(const unsigned char* data, std::size_t n);
  // Decrypted bytes that Recv returns without the socket becoming readable.
  bool Pending() const;
  // Sends close_notify (once; never waits for the client's).
  void Shutdown();
  // Whether the client ended the session with close_notify.
  bool ClosedCleanly() const { return close_notify_; }
  const std::string& Failure() const { return failure_; }
  // The protocol version and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string Describe() const;

 private:
  TlsStream() = default;
  ssize_t After(int r);

  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  bool failed_ = false;
  bool close_notify_ = false;
  bool shut_ = false;
  std::string failure_;
};

}  // namespace plk::server
