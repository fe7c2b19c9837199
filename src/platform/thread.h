// Threads for the upload's acknowledgement listener, the wake-up by which it
// tells the sender, and the ids of the calling thread and process. Threads are never detached: the
// owner always waits for the thread before it goes away. A failing call here sets the system's last
// error (GetLastError on Windows, errno on POSIX); the ids never fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plk::platform {

// The calling thread's id (GetCurrentThreadId; gettid on Linux).
unsigned long CurrentThreadId();

// The calling process's id (GetCurrentProcessId; getpid).
unsigned long CurrentProcessId();

enum class ThreadPriority { kLowest, kHighest };

class Thread {
 public:
  using Entry = int (*)(void*);

  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for a thread that is still running (never detaches it).
  ~Thread();

  // Starts entry(arg) on a new thread with a stack of stack_bytes (rounded
  // up to what the system takes at least), or the system's default stack
  // (8 MiB on Linux, 1 MiB on Windows) for 0. false when no thread could be
  // made; the system's last error (GetLastError / errno) then says why.
  bool Start(Entry entry, void* arg, std::size_t stack_bytes = 0);

  // Two steps below or above normal on Windows; best effort on POSIX, where
  // an unprivileged process cannot raise a thread's priority and this does
  // nothing.
  void SetPriority(ThreadPriority priority);

  // Waits without limit for the thread to end and releases it. false, with
  // the system's last error set, when the wait itself failed.
  bool Join();

 private:
  std::uintptr_t handle_ = 0;
  bool started_ = false;
};

// A wake-up from one thread to another: Notify sets it, Wait returns as soon
// as it is set (and clears it) or when its time has passed. A Notify that
// comes before the Wait is not lost; several before one Wait count once.
// Where the system cannot make one (no memory, no handles), Wait sleeps for
// its whole time, so a waiter that checks its conditions after every Wait
// still sees them within that time.
class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  void Notify();

  // Waits at most ms milliseconds: true when woken, false when the time
  // passed.
  bool Wait(int ms);

 private:
  std::uintptr_t handle_ = 0;
};

// A test seam: makes the next Start fail with this system error number (a
// GetLastError value on Windows, errno on POSIX) without making a thread.
// Nothing exported arms it; only the test build has it.
#if defined(PLINKARD_TEST_SEAMS)
void FailNextThreadStart(int system_error);
#endif

}  // namespace plk::platform
