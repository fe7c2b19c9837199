// Accepting clients and keeping their threads within bounds.
#include "plinkard-server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plinkard-server/net.h"
#include "plinkard-server/session.h"

namespace plk::server {
namespace {

// Connections refused are still answered, by threads of their own that live
// about a second; beyond this many they are closed unanswered.
constexpr int kMaxRefusing = 4;
// The accept loop wakes this often to join threads that have ended.
constexpr int kReapMs = 200;

}  // namespace

Server::~Server() {
  Stop();
  Reap(true);
  for (const Waiting& w : waiting_) ::close(w.fd);
  if (listener_ >= 0) ::close(listener_);
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
  if (signal_read_ >= 0) ::close(signal_read_);
  if (signal_write_ >= 0) ::close(signal_write_);
}

bool Server::Start(const Config& config, std::string* error) {
  config_ = config;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  stop_read_ = pipe_fds[0];
  stop_write_ = pipe_fds[1];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  signal_read_ = pipe_fds[0];
  signal_write_ = pipe_fds[1];
  if (!log_.Open(config_.log_file, error) || !users_.Load(config_.users_file, error) ||
      !mailbox_.Open(config_.root, users_.Ids(), error)) {
    return false;
  }
  listener_ = ListenTcp(config_.address.c_str(), config_.port, 64, error);
  if (listener_ < 0) return false;
  port_ = static_cast<std::uint16_t>(BoundPort(listener_));
  log_.Line(0, "listening on %s:%u, root %s, %zu users, at most %d clients and %d waiting",
            config_.address.c_str(), port_, config_.root.c_str(), users_.Ids().size(),
            config_.max_clients, config_.max_waiting);
  return true;
}

void Server::Stop() {
  if (stop_write_ < 0) return;
  const char byte = 1;
  // The pipe is never read: once written, it stays readable for every wait.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_write_, &byte, 1);
}

void Server::Signal(int number) {
  if (signal_write_ < 0) return;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t ignored = ::write(signal_write_, &byte, 1);
}

void Server::TakeSignals() {
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = ::read(signal_read_, numbers, sizeof numbers);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      switch (numbers[i]) {
        case SIGHUP:
          log_.Line(0, "received SIGHUP: reopening the log file");
          log_.Reopen();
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

void Server::Run() {
  for (;;) {
    const int fds[3] = {stop_read_, listener_, signal_read_};
    int ready = WaitAnyReadable(fds, 3, kReapMs);
    Reap(false);
    if (ready == 2 || WaitAnyReadable(&signal_read_, 1, 0) == 0) {
      TakeSignals();
      // A stop it made is seen at once.
      if (WaitAnyReadable(&stop_read_, 1, 0) == 0) ready = 0;
    }
    if (ready == 0) break;
    ServeWaiting();
    if (ready == 1 && !Accept()) {
      // Out of descriptors, say: the listener stays readable, so pause
      // rather than spin.
      WaitAnyReadable(&stop_read_, 1, kReapMs);
    }
  }
  log_.Line(0, "stopping: waiting for %zu connections to end", workers_.size());
  for (const Waiting& w : waiting_) {
    log_.Line(w.id, "connection closed: the server stops");
    ::close(w.fd);
  }
  waiting_.clear();
  Reap(true);
  ::close(listener_);
  listener_ = -1;
  log_.Line(0, "stopped");
}

bool Server::Accept() {
  std::string peer;
  for (;;) {
    const int fd = AcceptClient(listener_, &peer);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return true;
      }
      log_.Line(0, "accepting a connection failed: %s", std::strerror(errno));
      return false;
    }
    const unsigned id = ++next_id_;
    const int sessions = Sessions();
    if (sessions < config_.max_clients && waiting_.empty()) {
      Launch(fd, id, peer, false);
    } else if (static_cast<int>(waiting_.size()) < config_.max_waiting) {
      // Its login request waits unread in the socket until a slot frees.
      log_.Line(id, "connection from %s waits for a free slot: %d clients already", peer.c_str(),
                sessions);
      waiting_.push_back(
          {fd, id, peer,
           std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.wait_ms)});
    } else {
      log_.Line(id, "connection from %s refused: %d clients already, %zu waiting", peer.c_str(),
                sessions, waiting_.size());
      Launch(fd, id, peer, true);
    }
  }
}

int Server::Sessions() const {
  int sessions = 0;
  for (const auto& w : workers_) {
    if (!w->refusal) ++sessions;
  }
  return sessions;
}

void Server::ServeWaiting() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (PeerClosed(it->fd)) {
      log_.Line(it->id, "connection from %s closed while it waited", it->peer.c_str());
      ::close(it->fd);
      it = waiting_.erase(it);
    } else if (now >= it->until) {
      log_.Line(it->id, "connection from %s refused: no slot freed while it waited",
                it->peer.c_str());
      Launch(it->fd, it->id, it->peer, true);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  while (!waiting_.empty() && Sessions() < config_.max_clients) {
    const Waiting w = waiting_.front();
    waiting_.pop_front();
    log_.Line(w.id, "a slot is free: serving the connection from %s", w.peer.c_str());
    Launch(w.fd, w.id, w.peer, false);
  }
}

void Server::Launch(int fd, unsigned id, const std::string& peer, bool refuse) {
  if (refuse) {
    int refusing = 0;
    for (const auto& w : workers_) {
      if (w->refusal) ++refusing;
    }
    if (refusing >= kMaxRefusing) {
      ::close(fd);
      return;
    }
  }
  const SessionContext context{&config_, &users_, &mailbox_, &log_, stop_read_};
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->refusal = refuse;
  try {
    w->thread = std::thread([context, fd, id, peer, w, refuse] {
      if (refuse) {
        RefuseConnection(context, fd);
      } else {
        ServeConnection(context, fd, id, peer);
      }
      w->done.store(true);
    });
  } catch (const std::system_error& e) {
    log_.Line(id, "connection from %s closed: no thread for it (%s)", peer.c_str(), e.what());
    ::close(fd);
    return;
  }
  workers_.push_back(std::move(worker));
}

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
