// A program run as a process by the tests, with what it prints and its
// exit status, each run bounded in time. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace plk::test {

// A run ends within kRunLimitMs and what a program prints comes within
// kWaitMs; one that needs longer has hung.
inline constexpr int kRunLimitMs = 60000;
inline constexpr int kWaitMs = 10000;

// A program running with stdout on a pipe and stderr on a pipe or, with
// on_terminal, on a pseudo-terminal (of columns width, when given: else the
// terminal tells no width); standard input is input when given,
// else /dev/null. Both outputs are collected while it runs, so a chatty
// program never blocks on a full pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          bool on_terminal = false, int input = -1, int columns = 0) {
    std::vector<std::string> all_env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The tests decide about the login themselves.
      if (entry.starts_with("PLINKARD_")) continue;
      // A variable the test gives replaces the one of the same name.
      bool given = false;
      for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        if (eq != std::string::npos && entry.compare(0, eq + 1, e, 0, eq + 1) == 0) given = true;
      }
      if (given) continue;
      all_env.push_back(entry);
    }
    all_env.insert(all_env.end(), env.begin(), env.end());
    std::vector<std::string> all_args = args;
    std::vector<char*> argv, envp;
    for (auto& a : all_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (on_terminal) {
      err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) return;
      err[1] = ::open(::ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (columns > 0) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(err[0], TIOCSWINSZ, &size);
      }
    } else if (::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : null_in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_in);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && !ended_) ::kill(pid_, sig);
  }

  // The exit status (128 + the signal for a program a signal ended), or -1
  // when it still runs after ms.
  int Wait(int ms = kRunLimitMs) {
    if (pid_ <= 0) return -1;
    const bool ended = WaitFor(
        [&] {
          Collect(0);
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        ms);
    if (!ended) return -1;
    ended_ = true;
    // What is still in the pipes after the end.
    while (Collect(50)) {
    }
    return status_;
  }

  // Waits until stdout holds a whole first line and returns it (without
  // its line feed); empty when none came within ms.
  std::string FirstLine(int ms = kWaitMs) {
    WaitFor(
        [&] {
          Collect(0);
          return out_text_.find('\n') != std::string::npos;
        },
        ms);
    const std::size_t end = out_text_.find('\n');
    return end == std::string::npos ? std::string() : out_text_.substr(0, end);
  }

  // Waits until stderr holds text; false when it did not come within ms.
  bool ErrSays(const std::string& text, int ms = kWaitMs) {
    return WaitFor(
        [&] {
          Collect(0);
          return err_text_.find(text) != std::string::npos;
        },
        ms);
  }

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  // Reads what is there; true when anything came.
  bool Collect(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0) return false;
    bool any = false;
    char buf[65536];
    std::string* texts[2] = {&out_text_, &err_text_};
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || fds[i].fd < 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string out_text_, err_text_;
};

}  // namespace plk::test
