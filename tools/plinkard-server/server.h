// The transfer server: listens, serves each client on a thread of its own
// (at most max_clients at once, a bounded number more waiting for a slot)
// and stops on request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "plinkard-server/log.h"
#include "plinkard-server/mailbox.h"
#include "plinkard-server/options.h"
#include "plinkard-server/session.h"
#include "plinkard-server/throttle.h"
#include "plinkard-server/tls.h"
#include "plinkard-server/users.h"

namespace plk::server {

class Server final : private DelayedRefusals {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops and waits for every thread.
  ~Server();

  // Opens the log, reads the users, makes the folders and starts listening.
  // false with *error set.
  bool Start(const Config& config, std::string* error);
  // After a failed Start: whether a later start may succeed without a
  // change to the settings (the address could not be bound yet, a folder
  // could not be made), as against a fault in the users file or the TLS
  // certificate or key.
  bool StartMayBeRetried() const { return retry_may_help_; }
  std::uint16_t Port() const { return port_; }
  // Where it listens: "a.b.c.d:port" or "[v6]:port".
  const std::string& ListenAddress() const { return listen_address_; }

  // Serves until Stop(); returns once every connection has ended (uploads
  // not yet complete are discarded).
  void Run();

  // Safe from a signal handler and from any thread.
  void Stop();

  // Hands a signal to the accept loop, which logs it and acts: SIGINT and
  // SIGTERM stop the server, SIGHUP reopens its log file and rereads the
  // users file and the TLS certificate and key. Safe from a signal handler.
  void Signal(int number);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    bool refusal = false;
    std::string address;  // the client's, without its port
  };
  // A connection beyond max_clients, its login not yet read.
  struct Waiting {
    platform::FileDescriptor fd;
    unsigned id;
    std::string peer;
    std::chrono::steady_clock::time_point until;
  };
  // A refused plain connection whose answer went out: what its client
  // still sends is read and dropped until it closes or the time is up.
  struct Closing {
    platform::FileDescriptor fd;
    std::chrono::steady_clock::time_point until;
  };
  // Takes every waiting connection; false when accepting failed.
  bool Accept();
  void Reap(bool all);
  int Sessions() const;
  int Refusing() const;
  // Serves waiting connections as slots free, refuses those that waited too
  // long, forgets those whose client left; starts the refusals that wait
  // for their turn as refusal threads free.
  void ServeWaiting();
  // Answers a connection the server cannot serve with ERRPKT in place of a
  // login answer: a plain one at once, a TLS one (which needs its
  // handshake first) on a thread of its own, in turn. One that cannot be
  // answered gets a log line.
  void Refuse(platform::FileDescriptor fd, unsigned id, const std::string& peer);
  void RefuseNow(platform::FileDescriptor fd, unsigned id, const std::string& peer);
  // Closes the refused connections whose clients have closed or whose
  // time is up.
  void Linger();
  // How long the accept loop may wait before something is due.
  int WakeMs() const;
  // Starts the thread that serves (or refuses) fd, which takes fd over; fd
  // is closed when none can be made.
  void Launch(platform::FileDescriptor fd, unsigned id, const std::string& peer, bool refuse);
  void AnswerLater(platform::FileDescriptor fd, std::unique_ptr<TlsStream> tls, unsigned id,
                   int delay_ms) override;
  // Answers the delayed refusals that are due (all: every one, at once).
  void AnswerDelayed(bool all);
  // Ends the sending side of a connection whose last answer went out and
  // reads what its client still sends for a while before it closes.
  void LingerOn(platform::FileDescriptor fd, unsigned id, const std::string& peer);
  // The connections served and waiting from one address.
  int FromAddress(const std::string& address) const;
  // Rereads the users file and the TLS files, keeping what was loaded
  // when they are bad, with a log line either way.
  void Reload();
  // Takes the signals that came and acts on them.
  void TakeSignals();
  // Removes the temporary files no running server owns, with a log line
  // for each.
  void SweepTmp();

  Config config_;
  Log log_;
  Users users_;
  Mailbox mailbox_;
  TlsServer tls_;
  std::unique_ptr<LoginThrottle> throttle_;
  // Descriptors, the sockets included, are plain POSIX ones owned as files:
  // closing a platform::Socket takes up a socket fault armed for a test,
  // which a server inside a test's process must leave to the library.
  platform::FileDescriptor listener_;
  platform::FileDescriptor stop_read_, stop_write_;
  platform::FileDescriptor signal_read_, signal_write_;
  std::uint16_t port_ = 0;
  std::string listen_address_;
  bool retry_may_help_ = true;
  unsigned next_id_ = 0;
  std::chrono::steady_clock::time_point next_sweep_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::deque<Waiting> waiting_;
  // TLS connections refused while every refusal thread is busy.
  std::deque<Waiting> refusals_;
  std::vector<Closing> closing_;
  // Wrong logins whose answer is due later; filled by the sessions' threads.
  struct Delayed {
    platform::FileDescriptor fd;
    std::unique_ptr<TlsStream> tls;
    unsigned id;
    std::chrono::steady_clock::time_point due;
  };
  mutable std::mutex delayed_mutex_;
  std::vector<Delayed> delayed_;
  platform::FileDescriptor wake_read_, wake_write_;
};

}  // namespace plk::server
