// Accepting clients and keeping their threads within bounds.
#include "plinkard-server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/tokens.h"
#include "plinkard-server/net.h"
#include "plinkard-server/session.h"

namespace plk::server {
namespace {

// TLS connections refused are answered by threads of their own, which run
// the handshake first and live about a second; beyond this many at once
// the others wait their turn, up to kMaxRefusalsWaiting of them and each
// for at most the queue wait.
constexpr int kMaxRefusing = 4;
constexpr std::size_t kMaxRefusalsWaiting = 64;
// A refused plain connection is answered by the accept loop at once, which
// then reads and drops what its client still sends for this long, so that
// the answer is not destroyed by a reset; up to this many at once.
constexpr int kRefusalLingerMs = 1000;
constexpr std::size_t kMaxClosing = 256;
// Wrong logins whose answer waits out its delay, at most this many at once:
// beyond them, one is closed unanswered.
constexpr std::size_t kMaxDelayed = 512;
// The accept loop wakes this often to join threads that have ended.
constexpr int kReapMs = 200;

}  // namespace

// Stop() has to come first: Reap(true) joins each thread whether or not it has finished, and the
// sessions learn of the stop through the pipe that Stop() writes. On a server that never started
// both calls do nothing, since there is no pipe and no worker.
Server::~Server() {
  Stop();
  Reap(true);
}

// The steps build on each other: the pipes come first, the log is open before anything is logged,
// the users are read before their folders are made, and the listener opens last, so that no client
// gets in before the rest is ready. retry_may_help_ begins true and turns false only where the
// users file or the TLS files fail to load.
bool Server::Start(const Config& config, std::string* error) {
  config_ = config;
  throttle_ = std::make_unique<LoginThrottle>(config_.login_delay_ms, config_.login_delay_max_ms);
  int pipe_fds[2];
  // Both ends are non-blocking: a write from a signal handler or a session's thread cannot hang on
  // a full pipe, and a loop that empties a pipe ends with EAGAIN instead of sleeping. O_CLOEXEC
  // keeps the ends out of any program the process executes.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  stop_read_.Reset(pipe_fds[0]);
  stop_write_.Reset(pipe_fds[1]);
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // This pipe carries data, one byte for each signal number, whereas a byte in the stop or wake
  // pipe means no more than its arrival.
  signal_read_.Reset(pipe_fds[0]);
  signal_write_.Reset(pipe_fds[1]);
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_.Reset(pipe_fds[0]);
  wake_write_.Reset(pipe_fds[1]);
  if (!log_.Open(config_.log_file, config_.log_level, error)) return false;
  if (!users_.Load(config_.users_file, error)) {
    retry_may_help_ = false;
    return false;
  }
  if (!mailbox_.Open(config_.root, users_.Ids(), error)) return false;
  // Besides clearing leftovers, this first sweep sets next_sweep_, which WakeMs() and Run()
  // compare with the clock.
  SweepTmp();
  if (!config_.tls_cert.empty() &&
      !tls_.Load(config_.tls_cert, config_.tls_key, config_.tls_client_ca, error)) {
    retry_may_help_ = false;
    return false;
  }
  // Room in the listen queue for every connection the server may serve or
  // hold waiting, and more: one that finds the queue full is dropped by
  // the system and its client tries again only a second later.
  const int backlog = std::clamp(2 * (config_.max_clients + config_.max_waiting), 64, 4096);
  // With 100 clients and 50 waiting the backlog is 2 * 150 = 300; 10 and 5 would give 30 and are
  // raised to 64; 4000 and 1000 would give 10000 and are cut to 4096.
  listener_.Reset(ListenTcp(config_.address.c_str(), config_.port, backlog, error));
  if (!listener_.Valid()) return false;
  // Read back from the bound socket, not copied from the settings: with a configured port of 0 the
  // system picks one, and Port() must give that one.
  port_ = static_cast<std::uint16_t>(BoundPort(listener_.Get()));
  listen_address_ = BoundAddress(listener_.Get());
  log_.Line(0, "listening on %s%s, root %s, %zu users, at most %d clients and %d waiting",
            listen_address_.c_str(),
            !tls_.Loaded()                  ? ""
            : config_.tls_client_ca.empty() ? " (TLS)"
                                            : " (TLS, client certificates required)",
            config_.root.c_str(), users_.Ids().size(), config_.max_clients, config_.max_waiting);
  return true;
}

void Server::SweepTmp() {
  for (const Mailbox::Swept& f : mailbox_.SweepTmp()) {
    if (f.error == 0) {
      log_.Line(0, "removed tmp/%s (%llu bytes): an upload that no running server owns",
                Printable(f.name).c_str(), static_cast<unsigned long long>(f.size));
    } else {
      log_.Warning(0, "cannot remove tmp/%s, which no running server owns: %s",
                   Printable(f.name).c_str(), std::strerror(f.error));
    }
  }
  // Counted from the end of this sweep, so a slow one pushes the next back instead of having it
  // follow at once.
  next_sweep_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.tmp_sweep_ms);
}

// Only asks for the stop and does not wait: Run() and the sessions watch the read end. Further
// calls add bytes that change nothing, and a write that fails because the pipe is full does no
// harm, as the pipe is readable by then.
void Server::Stop() {
  if (!stop_write_.Valid()) return;
  const char byte = 1;
  // The pipe is never read: once written, it stays readable for every wait.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_write_.Get(), &byte, 1);
}

// write() is one of the few calls allowed in a signal handler; logging and reloading are not, so
// just the number is passed on here and TakeSignals() does the work on the accept loop's thread.
void Server::Signal(int number) {
  if (!signal_write_.Valid()) return;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t ignored = ::write(signal_write_.Get(), &byte, 1);
}

// The users and the TLS files are reloaded independently: a bad users file does not keep a new
// certificate from being taken up, nor the other way round.
void Server::Reload() {
  const std::size_t had = users_.Ids().size();
  std::string error;
  if (!users_.Load(config_.users_file, &error)) {
    log_.Warning(0, "cannot reread the users file: %s; the %zu users stay as they were",
                 error.c_str(), had);
  } else {
    const std::vector<std::string> ids = users_.Ids();
    log_.Line(0, "users file %s reread: %zu users (%zu before)", config_.users_file.c_str(),
              ids.size(), had);
    // A user new to the file gets its folders now, as those listed at the
    // start did.
    for (const std::string& id : ids) {
      for (const Mailbox::Area a : {Mailbox::kInbox, Mailbox::kOutbox, Mailbox::kSent}) {
        // The descriptor is wanted only for the opening itself and closes at the end of each pass.
        // A folder that fails costs a warning, and the remaining folders and users are still
        // handled.
        const platform::FileDescriptor fd(mailbox_.OpenUserDir(a, id));
        if (!fd.Valid()) {
          log_.Warning(0, "cannot make the folders of user %s: %s", id.c_str(),
                       std::strerror(errno));
        }
      }
    }
  }
  // True only if Start() loaded a certificate, so a server started without TLS stays a plain one
  // through every reload.
  if (!tls_.Loaded()) return;
  if (!tls_.Load(config_.tls_cert, config_.tls_key, config_.tls_client_ca, &error)) {
    log_.Warning(0,
                 "cannot reload the TLS certificate and key: %s; new connections go on with "
                 "those loaded before",
                 error.c_str());
  } else {
    log_.Line(0, "TLS certificate %s and key %s reloaded: new connections use them",
              config_.tls_cert.c_str(), config_.tls_key.c_str());
  }
}

void Server::TakeSignals() {
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = ::read(signal_read_.Get(), numbers, sizeof numbers);
    // The pipe is empty (EAGAIN) or failed. Until then the signals are handled in the order they
    // were written, and a stop among them does not cut short those behind it.
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      switch (numbers[i]) {
        case SIGHUP:
          log_.Line(0, "received SIGHUP: reopening the log file");
          // Reopened before Reload(), so that what the reload reports lands in the new log file.
          log_.Reopen();
          Reload();
          break;
        case SIGINT:
          log_.Line(0, "received SIGINT: stopping");
          Stop();
          break;
        case SIGTERM:
          log_.Line(0, "received SIGTERM: stopping");
          Stop();
          break;
        default:
          log_.Line(0, "received signal %d: ignored", numbers[i]);
          break;
      }
    }
  }
}

// Runs on the session's thread while the accept loop may be reading the same list, hence the lock.
// Ownership of the socket and its TLS session passes to the list, which lets the calling thread
// end and free its slot during the delay.
void Server::AnswerLater(platform::FileDescriptor fd, std::unique_ptr<TlsStream> tls, unsigned id,
                         int delay_ms) {
  {
    std::lock_guard<std::mutex> lock(delayed_mutex_);
    if (delayed_.size() >= kMaxDelayed) {
      log_.Line(id, "connection closed unanswered: %zu refusals already wait out their delay",
                delayed_.size());
      // fd and tls are still this function's own, so returning closes the connection.
      return;
    }
    delayed_.push_back({std::move(fd), std::move(tls), id,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms)});
  }
  // The accept loop may be asleep on a time worked out before this entry existed: with a delay of
  // 50 ms and 200 ms still to sleep, the answer would go out late. The byte makes it compute
  // WakeMs() again.
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.Get(), &byte, 1);
}

// Entries that are due are moved out under the lock and answered after it is released, so a slow
// send does not hold up sessions calling AnswerLater(). With all set nothing is sent: each entry
// is logged and its connection closes when the local list is destroyed.
void Server::AnswerDelayed(bool all) {
  std::vector<Delayed> due;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(delayed_mutex_);
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (all || now >= it->due) {
        due.push_back(std::move(*it));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  unsigned char refusal[kTokenSize];
  PutToken(refusal, Token::kError);
  for (Delayed& d : due) {
    if (all) {
      log_.Line(d.id, "connection closed: the server stops");
      continue;
    }
    if (d.tls) {
      // A fresh session's buffers have room for one record: it goes at once.
      if (d.tls->Send(refusal, sizeof refusal) != static_cast<ssize_t>(sizeof refusal)) {
        log_.Line(d.id, "connection closed: its delayed refusal could not be sent");
        continue;
      }
      // The TLS session must finish while the socket can still send, so it ends before
      // ShutdownSending(). Afterwards the bare descriptor is enough, because what still arrives is
      // dropped undecoded.
      d.tls->Shutdown();
      d.tls.reset();
      ShutdownSending(d.fd.Get());
      LingerOn(std::move(d.fd), d.id, "its client");
    } else if (!SendAndShutdown(d.fd.Get(), refusal, sizeof refusal)) {
      log_.Line(d.id, "connection closed: its delayed refusal could not be sent (%s)",
                std::strerror(errno));
    } else {
      LingerOn(std::move(d.fd), d.id, "its client");
    }
  }
}

// Expects the sending side to be shut already, as both callers see to. closing_ needs no lock,
// since only the accept loop's thread touches it. When the list is full, fd closes on return.
void Server::LingerOn(platform::FileDescriptor fd, unsigned id, const std::string& peer) {
  if (closing_.size() >= kMaxClosing) {
    log_.Line(id, "connection from %s closed right after its refusal: %zu refused already closing",
              peer.c_str(), closing_.size());
    return;
  }
  closing_.push_back({std::move(fd), std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(kRefusalLingerMs)});
}

// Threads that only refuse are left out, as are connections in refusals_, delayed_ and closing_,
// so refused attempts do not use up an address's share. With a limit of 4, three served and one
// waiting make 4, and the next connection from there is refused.
int Server::FromAddress(const std::string& address) const {
  int n = 0;
  for (const auto& w : workers_) {
    if (!w->refusal && w->address == address) ++n;
  }
  for (const Waiting& w : waiting_) {
    if (AddressOf(w.peer) == address) ++n;
  }
  return n;
}

// The order within a round matters: Reap() frees slots, ServeWaiting() gives them to those who
// queued, and only then does Accept() let newcomers in. The housekeeping runs in each round,
// whatever ended the wait.
void Server::Run() {
  const int stop_read = stop_read_.Get();
  const int signal_read = signal_read_.Get();
  const int wake_read = wake_read_.Get();
  for (;;) {
    const int fds[4] = {stop_read, listener_.Get(), signal_read, wake_read};
    // The result is the index of a readable descriptor: 0 stop, 1 listener, 2 signals, 3 wake. Any
    // other value means that none was reported, and the round then does its timed work alone.
    int ready = WaitAnyReadable(fds, 4, WakeMs());
    if (ready == 3) {
      unsigned char sink[64];
      // Emptied so that old bytes do not end every later wait at once. One pass below serves
      // however many threads wrote.
      while (::read(wake_read, sink, sizeof sink) > 0) {
      }
    }
    Reap(false);
    AnswerDelayed(false);
    Linger();
    // The wait reports a single descriptor, so a signal may be pending behind a busy listener or
    // wake pipe; the second look, with a time-out of 0, finds it.
    if (ready == 2 || WaitAnyReadable(&signal_read, 1, 0) == 0) {
      TakeSignals();
      // A stop it made is seen at once.
      if (WaitAnyReadable(&stop_read, 1, 0) == 0) ready = 0;
    }
    if (ready == 0) break;
    ServeWaiting();
    if (std::chrono::steady_clock::now() >= next_sweep_) SweepTmp();
    if (ready == 1 && !Accept()) {
      // Out of descriptors, say: the listener stays readable, so pause
      // rather than spin.
      WaitAnyReadable(&stop_read, 1, kReapMs);
    }
  }
  log_.Line(0, "stopping: waiting for %zu connections to end", workers_.size());
  for (auto* queue : {&waiting_, &refusals_}) {
    for (Waiting& w : *queue) {
      log_.Line(w.id, "connection closed: the server stops");
      w.fd.Reset();
    }
    queue->clear();
  }
  AnswerDelayed(true);
  closing_.clear();
  // Waits for the sessions to notice the stop and end. Connections without a thread were closed
  // above, so they do not stay open during this wait.
  Reap(true);
  // Needed a second time: until it was joined, a session could still hand over a wrong login
  // through AnswerLater(). With every thread gone, the list can no longer grow.
  AnswerDelayed(true);
  listener_.Reset();
  log_.Line(0, "stopped");
}

// Empties the listen queue in one call. EAGAIN is the normal end; an interrupted call or a client
// that gave up early also returns true, because the listener itself is fine and the next round
// carries on without the pause that follows a false.
bool Server::Accept() {
  std::string peer;
  for (;;) {
    platform::FileDescriptor fd(AcceptClient(listener_.Get(), &peer));
    if (!fd.Valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return true;
      }
      log_.Error(0, "accepting a connection failed: %s", std::strerror(errno));
      return false;
    }
    // Connections count from 1, which leaves 0 for log lines about the server itself.
    const unsigned id = ++next_id_;
    // Counted anew for each connection, as every Launch() changes it. With 2 clients and 1 waiting
    // allowed, four connections from different addresses in one call end as served, served,
    // waiting and refused.
    const int sessions = Sessions();
    const int from_address = FromAddress(AddressOf(peer));
    if (from_address >= config_.max_per_address) {
      // Served or waiting, one address holds no more than its share, so
      // that slow or hostile clients there cannot crowd out the others.
      log_.Line(id,
                "connection from %s refused: %d connections from its address already "
                "(--max-per-address)",
                peer.c_str(), from_address);
      Refuse(std::move(fd), id, peer);
    } else if (sessions < config_.max_clients && waiting_.empty()) {
      // The queue must be empty too, or a newcomer could overtake those already waiting.
      Launch(std::move(fd), id, peer, false);
    } else if (static_cast<int>(waiting_.size()) < config_.max_waiting) {
      // Its login request waits unread in the socket until a slot frees.
      log_.Line(id, "connection from %s waits for a free slot: %d clients already", peer.c_str(),
                sessions);
      waiting_.push_back(
          {std::move(fd), id, peer,
           std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.wait_ms)});
    } else {
      log_.Line(id, "connection from %s refused: %d clients already, %zu waiting", peer.c_str(),
                sessions, waiting_.size());
      Refuse(std::move(fd), id, peer);
    }
  }
}

// A thread that has ended counts until Reap() removes it, so the number can lag behind but does
// not let more than max_clients run.
int Server::Sessions() const {
  int sessions = 0;
  for (const auto& w : workers_) {
    if (!w->refusal) ++sessions;
  }
  return sessions;
}

int Server::Refusing() const { return static_cast<int>(workers_.size()) - Sessions(); }

// The earliest of the reap interval, the next sweep, the delayed answers and the ends of both
// queues' waits. Lingering connections are not looked at: their time may run over by up to one
// reap interval.
int Server::WakeMs() const {
  // A waiting connection is answered when its wait ends, not up to a reap
  // later.
  auto due =
      std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapMs), next_sweep_);
  {
    std::lock_guard<std::mutex> lock(delayed_mutex_);
    for (const Delayed& d : delayed_) due = std::min(due, d.due);
  }
  for (const auto* queue : {&waiting_, &refusals_}) {
    for (const Waiting& w : *queue) due = std::min(due, w.until);
  }
  // Rounded up, because rounding down would turn the last 0.4 ms into 0 and make the loop spin
  // until the moment came. A time already past gives 0, so the wait returns at once.
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

// Takes fd over in every branch; in the last one nobody else takes it and it closes on return. The
// wait for a refusal turn starts afresh here, so a TLS client that has already waited in vain for
// a slot can be held for a second wait_ms.
void Server::Refuse(platform::FileDescriptor fd, unsigned id, const std::string& peer) {
  if (!tls_.Loaded()) {
    RefuseNow(std::move(fd), id, peer);
  } else if (Refusing() < kMaxRefusing) {
    Launch(std::move(fd), id, peer, true);
  } else if (refusals_.size() < kMaxRefusalsWaiting) {
    log_.Line(id, "its refusal waits for a turn: %d refusals under way", Refusing());
    refusals_.push_back(
        {std::move(fd), id, peer,
         std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.wait_ms)});
  } else {
    log_.Line(id, "connection from %s closed unanswered: %zu refusals already wait their turn",
              peer.c_str(), refusals_.size());
  }
}

void Server::RefuseNow(platform::FileDescriptor fd, unsigned id, const std::string& peer) {
  unsigned char refusal[kTokenSize];
  PutToken(refusal, Token::kError);
  if (!SendAndShutdown(fd.Get(), refusal, sizeof refusal)) {
    log_.Line(id, "connection from %s closed: its refusal could not be sent (%s)", peer.c_str(),
              std::strerror(errno));
    return;
  }
  LingerOn(std::move(fd), id, peer);
}

// Time is checked first, so an expired connection is closed without another read. Erasing an entry
// destroys its descriptor, which closes the socket.
void Server::Linger() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(closing_,
                [&](Closing& c) { return now >= c.until || DrainUntilClosed(c.fd.Get()); });
}

// Both queues are first rid of clients that left and of waits that ended, so no thread is spent on
// them; what remains is started from the front, in order of arrival.
void Server::ServeWaiting() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (PeerClosed(it->fd.Get())) {
      log_.Line(it->id, "connection from %s closed while it waited", it->peer.c_str());
      it = waiting_.erase(it);
    } else if (now >= it->until) {
      log_.Line(it->id, "connection from %s refused: no slot freed while it waited",
                it->peer.c_str());
      // Refuse() may append to refusals_ but leaves waiting_ alone, so the iterator stays valid.
      // The entry is erased only afterwards because its peer string is passed by reference.
      Refuse(std::move(it->fd), it->id, it->peer);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (PeerClosed(it->fd.Get())) {
      log_.Line(it->id, "connection from %s closed while its refusal waited", it->peer.c_str());
      it = refusals_.erase(it);
    } else if (now >= it->until) {
      log_.Line(it->id, "connection from %s closed unanswered: no refusal turn within the wait",
                it->peer.c_str());
      it = refusals_.erase(it);
    } else {
      ++it;
    }
  }
  while (!refusals_.empty() && Refusing() < kMaxRefusing) {
    // Moved into a local before the pop, since Launch() reads the peer string by reference.
    Waiting w = std::move(refusals_.front());
    refusals_.pop_front();
    Launch(std::move(w.fd), w.id, w.peer, true);
  }
  // Each pass takes one entry off the queue, so the loop ends even if Launch() can make no thread
  // and the number of sessions does not rise.
  while (!waiting_.empty() && Sessions() < config_.max_clients) {
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    log_.Line(w.id, "a slot is free: serving the connection from %s", w.peer.c_str());
    Launch(std::move(w.fd), w.id, w.peer, false);
  }
}

// The thread keeps a raw pointer to its Worker. That holds because the Worker lives on the heap,
// at an address that moving the unique_ptr into the list does not change, and because Reap() joins
// the thread before erasing it. The context points into this Server, whose destructor joins all
// threads first.
void Server::Launch(platform::FileDescriptor fd, unsigned id, const std::string& peer,
                    bool refuse) {
  const SessionContext context{
      &config_,        &users_, &mailbox_, &log_, stop_read_.Get(), tls_.Loaded() ? &tls_ : nullptr,
      throttle_.get(), this};
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->refusal = refuse;
  w->address = AddressOf(peer);
  try {
    // Captures the bare descriptor number and a copy of peer, whose original may be gone once
    // Launch() returns. fd keeps ownership until the thread exists, so a failed start closes the
    // socket.
    w->thread =
        std::thread([context, fd = fd.Get(), id, peer, w, refuse, wake = wake_write_.Get()] {
          if (refuse) {
            RefuseConnection(context, fd);
          } else {
            ServeConnection(context, fd, id, peer);
          }
          // Set before the wake byte is written: in the other order the loop could wake, find the
          // thread not done and sleep again with the slot still taken.
          w->done.store(true);
          // A slot is free: a connection waiting for one is served now, not at
          // the accept loop's next round.
          const char byte = 1;
          [[maybe_unused]] const ssize_t ignored = ::write(wake, &byte, 1);
        });
  } catch (const std::system_error& e) {
    log_.Line(id, "connection from %s closed: no thread for it (%s)", peer.c_str(), e.what());
    return;
  }
  // Gives up the number without closing it. A close here would hit the socket the thread is using
  // or, if that has already ended, a descriptor opened since under the same number.
  fd.Release();  // the thread's now
  workers_.push_back(std::move(worker));
}

// Without all, only threads that have set done are joined, so the accept loop is held up no longer
// than a thread needs for its last steps. With all, it waits for sessions still running, so a stop
// must have been asked for before.
void Server::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace plk::server
