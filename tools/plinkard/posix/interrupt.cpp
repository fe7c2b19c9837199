// SIGINT, SIGTERM, SIGHUP and SIGPIPE on POSIX: no SA_RESTART, so a wait the signal breaks
// into is not simply made again by the system.
#include <signal.h>

#include <atomic>

#include "plinkard.h"
#include "plinkard/interrupt.h"

namespace plk::cli {
namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int number) {
  g_signal.store(number);
  fnCancel();  // takes no lock: safe here
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal, and a closed pipe on stdout or stderr (the library's
  // own sends never raise it), end the command as Ctrl-C does instead of
  // the process at once: a download under way removes its temporary file.
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
}

int Interrupted() { return g_signal.load(); }

}  // namespace plk::cli
