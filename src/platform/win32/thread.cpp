// Win32 threads with real priorities.
#include "platform/thread.h"

#include <windows.h>

#include <new>

namespace plk::platform {
namespace {

struct StartBlock {
  Thread::Entry entry;
  void* arg;
};

DWORD WINAPI Trampoline(LPVOID p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  return static_cast<DWORD>(block.entry(block.arg));
}

HANDLE H(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Thread::~Thread() {
  if (started_) Wait(-1);
}

bool Thread::Start(Entry entry, void* arg) {
  if (started_) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  auto* block = new (std::nothrow) StartBlock{entry, arg};
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE h = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
  if (h == nullptr) {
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
  if (!started_) return;
  int value = THREAD_PRIORITY_NORMAL;
  if (priority == ThreadPriority::kLowest) value = THREAD_PRIORITY_LOWEST;
  if (priority == ThreadPriority::kHighest) value = THREAD_PRIORITY_HIGHEST;
  SetThreadPriority(H(handle_), value);
}

WaitResult Thread::Wait(int timeout_ms) {
  if (!started_) return WaitResult::kEnded;
  DWORD rc = WaitForSingleObject(H(handle_), timeout_ms < 0 ? INFINITE
                                                            : static_cast<DWORD>(timeout_ms));
  if (rc == WAIT_TIMEOUT) return WaitResult::kTimedOut;
  if (rc != WAIT_OBJECT_0) return WaitResult::kFailed;
  CloseHandle(H(handle_));
  handle_ = 0;
  started_ = false;
  return WaitResult::kEnded;
}

void SleepMilliseconds(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

std::int64_t MonotonicMilliseconds() { return static_cast<std::int64_t>(GetTickCount64()); }

}  // namespace plk::platform
