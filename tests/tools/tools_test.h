// Fixture for the tests of the two programs together: plinkard-server
// started as a process on loopback over a fresh root folder, and plinkard
// run through its command line, each run bounded in time, with what it
// printed and its exit status. POSIX only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "package/fixtures.h"
#include "support/test_dir.h"

#ifndef PLINKARD_CLI_EXE
#error "the build names the plinkard and plinkard-server programs"
#endif

extern char** environ;

namespace plk::test {

namespace fs = std::filesystem;

// Every wait of these tests ends after this long; a run that needs longer
// has hung.
inline constexpr int kRunLimitMs = 60000;
inline constexpr int kWaitMs = 10000;

inline bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program running with stdout on a pipe and stderr on a pipe or, with
// on_terminal, on a pseudo-terminal; standard input is input when given,
// else /dev/null. Both outputs are collected while it runs, so a chatty
// program never blocks on a full pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          bool on_terminal = false, int input = -1) {
    std::vector<std::string> all_env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The tests decide about the login themselves.
      if (entry.starts_with("PLINKARD_")) continue;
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
    const bool ended = WaitUntil(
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
    WaitUntil(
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
    return WaitUntil(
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

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A running plinkard-server over root/ in the test's folder, with the
// users alice:secret and bob:pw.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const std::string& listen,
                const std::vector<std::string>& faults = {})
      : root_(dir / "root") {
    WriteFileBytes(dir / "users", "alice:secret\nbob:pw\n");
    fs::permissions(dir / "users", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args{PLINKARD_SERVER_EXE,
                                  "--listen",
                                  listen,
                                  "--root",
                                  root_.string(),
                                  "--users",
                                  (dir / "users").string(),
                                  "--log",
                                  (dir / "server.log").string(),
                                  "--idle-timeout",
                                  "20"};
    args.insert(args.end(), faults.begin(), faults.end());
    log_ = dir / "server.log";
    program_ = std::make_unique<Program>(args);
    const std::string line = program_->FirstLine();
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) {
      const std::string address = line.substr(prefix.size());
      const std::size_t colon = address.rfind(':');
      host_ = address.substr(0, colon);
      port_ = std::atoi(address.c_str() + colon + 1);
    }
  }
  ~ServerProcess() { Stop(); }

  bool Running() const { return port_ > 0; }
  // "127.0.0.1:PORT", for --server.
  std::string Address() const { return host_ + ":" + std::to_string(port_); }

  // Stops it as an operator would; the exit status, or -1 when it did not
  // end in time (it is killed then). 0 once stopped.
  int Stop() {
    if (!program_) return 0;  // stopped before
    program_->Signal(SIGTERM);
    const int status = program_->Wait(kWaitMs);
    program_.reset();
    return status;
  }

  fs::path Area(const char* area, const std::string& user = "alice") const {
    return root_ / area / user;
  }
  fs::path Tmp() const { return root_ / "tmp"; }
  void PutInOutbox(const std::string& name, const std::string& bytes,
                   const std::string& user = "alice") const {
    const fs::path path = Area("outbox", user) / name;
    fs::create_directories(path.parent_path());
    WriteFileBytes(path, bytes);
  }
  // The one file of the user's inbox ("" when there is not exactly one).
  std::string OnlyUpload(const std::string& user = "alice") const {
    const auto names = Names(Area("inbox", user));
    return names.size() == 1 ? ReadFileBytes(Area("inbox", user) / names[0]) : std::string();
  }
  std::string Log() const { return ReadFileBytes(log_); }
  bool LogSays(const std::string& text, int ms = kWaitMs) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, ms);
  }

 private:
  fs::path root_;
  fs::path log_;
  std::unique_ptr<Program> program_;
  std::string host_;
  int port_ = 0;
};

class ToolsTest : public TempDirTest {
 protected:
  // The login the tests use unless they say otherwise.
  std::vector<std::string> Env(const std::string& password = "secret") const {
    return {"PLINKARD_USER=alice", "PLINKARD_PASSWORD=" + password};
  }

  // Runs plinkard with args to its end.
  static Ran Cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{PLINKARD_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    Program p(all, env);
    const int status = p.Wait();
    return {status, p.Out(), p.Err()};
  }
  Ran Cli(const std::vector<std::string>& args) const { return Cli(args, Env()); }

  void StartServer(const std::vector<std::string>& faults = {},
                   const std::string& listen = "127.0.0.1:0") {
    server_ = std::make_unique<ServerProcess>(dir_, listen, faults);
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << "the server did not stop cleanly";
    }
    server_.reset();
    TempDirTest::TearDown();
  }

  // --server for the running server.
  std::vector<std::string> At() const { return {"--server", server_->Address()}; }

  std::unique_ptr<ServerProcess> server_;
};

// A failing run's text for the assertion messages.
inline std::string Said(const Ran& r) {
  return "exit " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

}  // namespace plk::test
