// Programs on POSIX: posix_spawnp with an argument vector, and a wait that
// sleeps on a pidfd where the kernel has them, otherwise polls waitpid with
// growing pauses.
#include "platform/process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/paths.h"

extern char** environ;

namespace plk::platform {
namespace {

// Children left running at their time-out. The library's calls run one at
// a time, so this needs no lock; a child that does not fit is never reaped
// and stays a zombie until the host ends.
constexpr int kMaxUnreaped = 16;
pid_t g_unreaped[kMaxUnreaped];

// 1 when the child has ended (and is reaped), 0 while it runs, -1 when
// waitpid fails (errno set).
int Reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    // A host that ignores SIGCHLD has its children reaped by the kernel.
    if (errno == ECHILD) return 1;
    return -1;
  }
}

void ReapEnded() {
  for (pid_t& pid : g_unreaped) {
    if (pid > 0 && Reap(pid) != 0) pid = 0;
  }
}

void RememberUnreaped(pid_t pid) {
  for (pid_t& slot : g_unreaped) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

int OpenPidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// How often a wait asks whether it is to stop.
constexpr std::int64_t kStopPollMs = 50;

RunResult WaitFor(pid_t pid, int timeout_ms, bool (*stop)()) {
  const std::int64_t deadline = MonotonicMilliseconds() + (timeout_ms > 0 ? timeout_ms : 0);
  int pidfd = OpenPidfd(pid);
  long pause_us = 50;
  RunResult result;
  for (;;) {
    const int state = Reap(pid);
    if (state == 1) {
      result = RunResult::kEnded;
      break;
    }
    if (state < 0) {
      result = RunResult::kWaitFailed;
      break;
    }
    if (stop != nullptr && stop()) {
      ::kill(pid, SIGKILL);
      while (Reap(pid) == 0) {
        timespec ts{0, 1000000};
        ::nanosleep(&ts, nullptr);
      }
      errno = EINTR;
      result = RunResult::kStopped;
      break;
    }
    std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) {
      result = RunResult::kTimedOut;
      break;
    }
    if (stop != nullptr && left > kStopPollMs) left = kStopPollMs;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0 && errno != EINTR) {
        ::close(pidfd);
        pidfd = -1;
      }
      continue;
    }
    const long left_us = static_cast<long>(left > 1000 ? 1000000 : left * 1000);
    const long us = pause_us < left_us ? pause_us : left_us;
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
    if (pause_us < 10000) pause_us *= 2;
  }
  const int saved = errno;
  if (pidfd >= 0) ::close(pidfd);
  errno = result == RunResult::kTimedOut ? ETIME : saved;
  return result;
}

}  // namespace

RunResult RunProgram(const ProgramCommand& command, int timeout_ms, bool (*stop)()) {
  ReapEnded();
  if (command.argv == nullptr || command.argv[0] == nullptr) {
    errno = EINVAL;
    return RunResult::kNotStarted;
  }
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    errno = e;
    return RunResult::kNotStarted;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The child gets the standard streams and nothing else of the host's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  const int e = ::posix_spawnp(&pid, command.argv[0], &actions, nullptr,
                               const_cast<char* const*>(command.argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    errno = e;
    return RunResult::kNotStarted;
  }
  const RunResult r = WaitFor(pid, timeout_ms, stop);
  if (r == RunResult::kTimedOut) RememberUnreaped(pid);
  return r;
}

bool GzipProgramPath(std::span<char> path) {
  if (path.empty()) {
    errno = ENAMETOOLONG;
    return false;
  }
  path[0] = '\0';
  char beside[4096];
  const char* chosen = "gzip";
  struct stat st;
  if (PathBesideHostProgram(beside, "gzip") && ::stat(beside, &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(beside, X_OK) == 0) {
    chosen = beside;
  }
  const std::size_t length = std::strlen(chosen);
  if (length + 1 > path.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(path.data(), chosen, length + 1);
  return true;
}

bool SetInheritedEnvironment(const char* name, const char* value) {
  if (name == nullptr) {
    errno = EINVAL;
    return false;
  }
  return (value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

}  // namespace plk::platform
