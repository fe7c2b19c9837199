// A lock for process-wide state: constant-initialised, so it works from the
// first call into the library, before or without any constructor having
// run (mingw's std::mutex is made at run time), and never fails.
#pragma once

#if !defined(_WIN32)
#include <mutex>
#endif

namespace plk::platform {

class StaticLock {
 public:
  constexpr StaticLock() noexcept = default;
  StaticLock(const StaticLock&) = delete;
  StaticLock& operator=(const StaticLock&) = delete;

  // Waits without limit until no other thread holds it, then holds it. Not
  // recursive: a thread that holds it must not take it again.
  void Lock() noexcept;
  void Unlock() noexcept;

 private:
#if defined(_WIN32)
  // An SRWLOCK: one pointer, all zero when free (SRWLOCK_INIT).
  void* srw_ = nullptr;
#else
  std::mutex mutex_;
#endif
};

// Holds a StaticLock for its scope.
class StaticLockHold {
 public:
  explicit StaticLockHold(StaticLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
  ~StaticLockHold() { lock_.Unlock(); }
  StaticLockHold(const StaticLockHold&) = delete;
  StaticLockHold& operator=(const StaticLockHold&) = delete;

 private:
  StaticLock& lock_;
};

}  // namespace plk::platform
