// Accepting clients and keeping their threads within bounds.
#include "plinkard-server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plinkard-server/net.h"
#include "plinkard-server/session.h"

namespace plk::server {
namespace {

// Connections beyond the limit are still answered, by threads of their own
// that live about a second; beyond this many they are closed unanswered.
constexpr int kMaxRefusing = 4;
// The accept loop wakes this often to join threads that have ended.
constexpr int kReapMs = 200;

}  // namespace

Server::~Server() {
  Stop();
  Reap(true);
  if (listener_ >= 0) ::close(listener_);
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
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
  if (!log_.Open(config_.log_file, error) || !users_.Load(config_.users_file, error) ||
      !mailbox_.Open(config_.root, users_.Ids(), error)) {
    return false;
  }
  listener_ = ListenTcp(config_.address.c_str(), config_.port, 64, error);
  if (listener_ < 0) return false;
  port_ = static_cast<std::uint16_t>(BoundPort(listener_));
  log_.Line(0, "listening on %s:%u, root %s, %zu users, at most %d clients",
            config_.address.c_str(), port_, config_.root.c_str(), users_.Ids().size(),
            config_.max_clients);
  return true;
}

void Server::Stop() {
  if (stop_write_ < 0) return;
  const char byte = 1;
  // The pipe is never read: once written, it stays readable for every wait.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_write_, &byte, 1);
}

void Server::Run() {
  for (;;) {
    const int fds[2] = {stop_read_, listener_};
    const int ready = WaitAnyReadable(fds, 2, kReapMs);
    Reap(false);
    if (ready == 0) break;
    if (ready == 1 && !Accept()) {
      // Out of descriptors, say: the listener stays readable, so pause
      // rather than spin.
      WaitAnyReadable(&stop_read_, 1, kReapMs);
    }
  }
  log_.Line(0, "stopping: waiting for %zu connections to end", workers_.size());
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
    int sessions = 0, refusing = 0;
    for (const auto& w : workers_) ++(w->refusal ? refusing : sessions);
    const SessionContext context{&config_, &users_, &mailbox_, &log_, stop_read_};
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    const bool refuse = sessions >= config_.max_clients;
    if (refuse) {
      log_.Line(id, "connection from %s refused: %d clients already", peer.c_str(), sessions);
      if (refusing >= kMaxRefusing) {
        ::close(fd);
        continue;
      }
    }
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
      continue;
    }
    workers_.push_back(std::move(worker));
  }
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
