// Ctrl-C and Ctrl-Break on Windows: the console calls the handler on a
// thread of its own, which notes the event and stops the call under way
// (fnCancel) while the command's thread waits in it.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "plinkard.h"
#include "plinkard/interrupt.h"

namespace plk::cli {
namespace {

std::atomic<int> g_signal{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_signal.store(SIGINT);
  fnCancel();  // takes no lock: safe here
  return TRUE;
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }

int Interrupted() { return g_signal.load(); }

}  // namespace plk::cli
