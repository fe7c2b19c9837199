// Win32 threads with real priorities.
#include "platform/thread.h"

#include <windows.h>

#include <new>

#include "platform/fault_points.h"

namespace plk::platform {
namespace {

// Start allocates this block because CreateThread passes a single pointer; Trampoline frees it, or
// Start does when no thread came up.
struct StartBlock {
  Thread::Entry entry;
  void* arg;
};

DWORD WINAPI Trampoline(LPVOID p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  // The copy lets the block go before the entry runs, so an entry that runs for the whole process
  // keeps no allocation.
  delete static_cast<StartBlock*>(p);
  return static_cast<DWORD>(block.entry(block.arg));
}

HANDLE H(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// An auto-reset event: a wait that it ends clears it.
Wakeup::Wakeup() {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  handle_ = reinterpret_cast<std::uintptr_t>(h);
}

Wakeup::~Wakeup() {
  if (handle_ != 0) CloseHandle(H(handle_));
}

void Wakeup::Notify() {
  if (handle_ != 0) SetEvent(H(handle_));
}

bool Wakeup::Wait(int ms) {
  // A negative count cast to DWORD would be huge, and -1 would be INFINITE, so it becomes a plain
  // poll.
  if (ms < 0) ms = 0;
  if (handle_ == 0) {
    // Without an event the full time still passes, so a caller that loops on Wait does not spin.
    Sleep(static_cast<DWORD>(ms));
    return false;
  }
  return WaitForSingleObject(H(handle_), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

Thread::~Thread() {
  if (started_) Join();
}

bool Thread::Start(Entry entry, void* arg, std::size_t stack_bytes) {
  if (const int fault = seam::ThreadStartFault()) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  if (started_) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  auto* block = new (std::nothrow) StartBlock{entry, arg};
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The size is what the thread reserves of the address space, not what it
  // commits at once.
  HANDLE h = CreateThread(nullptr, stack_bytes, Trampoline, block,
                          stack_bytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (h == nullptr) {
    // Saved first, because the delete may change the thread's last error.
    DWORD err = GetLastError();
    delete block;
    SetLastError(err);
    return false;
  }
  handle_ = reinterpret_cast<std::uintptr_t>(h);
  started_ = true;
  return true;
}

void Thread::SetPriority(ThreadPriority priority) {
  // A priority asked for before Start is dropped, not remembered.
  if (!started_) return;
  const int value =
      priority == ThreadPriority::kLowest ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_HIGHEST;
  SetThreadPriority(H(handle_), value);
}

bool Thread::Join() {
  if (!started_) return true;
  // After a failed wait the handle and started_ stay as they are, so Join can be tried again.
  if (WaitForSingleObject(H(handle_), INFINITE) != WAIT_OBJECT_0) return false;
  CloseHandle(H(handle_));
  handle_ = 0;
  started_ = false;
  return true;
}

}  // namespace plk::platform
