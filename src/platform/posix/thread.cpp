// pthreads. Priorities are left alone: an unprivileged process may lower a
// thread's priority but never raise it again.
#include "platform/thread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/fault_points.h"

namespace plk::platform {
namespace {

// Runs threads and a wake-up signal on pthreads, with the pthread objects kept behind integer
// handles. Thread::Start passes the entry and its argument to the new thread in a heap block that
// Trampoline frees, and Join or the destructor waits for the thread to end. Wakeup keeps a flag
// under a mutex, so a Notify that comes before the Wait is not lost. pthread calls return their
// error instead of setting errno, so Start and Join copy it there.
struct StartBlock {
  Thread::Entry entry;
  void* arg;
};

// Copies the block and frees it before calling the entry, so nothing stays allocated however long
// the thread runs.
void* Trampoline(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.entry(block.arg);
  return nullptr;
}

// The wake-up's state: a flag under a mutex, and a condition whose waits
// are measured on the monotonic clock, so a change of the wall clock
// neither shortens nor stretches them.
struct WakeupState {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;
};

WakeupState* State(std::uintptr_t h) { return reinterpret_cast<WakeupState*>(h); }

}  // namespace

// handle_ is set only when every part was made; on a failure the parts made so far are undone, and
// Notify and Wait fall back on their null checks.
Wakeup::Wakeup() {
  auto* w = new (std::nothrow) WakeupState;
  if (w == nullptr) return;
  pthread_condattr_t attr;
  bool made = pthread_condattr_init(&attr) == 0;
  if (made) {
    made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&w->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (made && pthread_mutex_init(&w->mutex, nullptr) != 0) {
    pthread_cond_destroy(&w->cond);
    made = false;
  }
  if (!made) {
    delete w;
    return;
  }
  w->set = false;
  handle_ = reinterpret_cast<std::uintptr_t>(w);
}

Wakeup::~Wakeup() {
  WakeupState* w = State(handle_);
  if (w == nullptr) return;
  pthread_cond_destroy(&w->cond);
  pthread_mutex_destroy(&w->mutex);
  delete w;
}

void Wakeup::Notify() {
  WakeupState* w = State(handle_);
  if (w == nullptr) return;
  pthread_mutex_lock(&w->mutex);
  w->set = true;
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->mutex);
}

// True when notified, false at the time-out. Several Notify calls before one Wait count as one.
bool Wakeup::Wait(int ms) {
  if (ms < 0) ms = 0;
  WakeupState* w = State(handle_);
  if (w == nullptr) {
    // Without a state this is a plain sleep; nanosleep writes the remaining time back, so a signal
    // does not shorten it.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return false;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // tv_nsec must stay below one second. 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried
  // to 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&w->mutex);
  // A condition can wake without a signal, so the flag decides and the fixed deadline bounds the
  // repeats.
  while (!w->set) {
    if (pthread_cond_timedwait(&w->cond, &w->mutex, &deadline) == ETIMEDOUT) break;
  }
  const bool woken = w->set;
  // Cleared under the mutex, so one notification ends one wait.
  w->set = false;
  pthread_mutex_unlock(&w->mutex);
  return woken;
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

Thread::~Thread() {
  if (started_) Join();
}

bool Thread::Start(Entry entry, void* arg, std::size_t stack_bytes) {
  if (const int fault = seam::ThreadStartFault()) {
    errno = fault;
    return false;
  }
  if (started_) {
    errno = EBUSY;
    return false;
  }
  auto* block = new (std::nothrow) StartBlock{entry, arg};
  if (block == nullptr) {
    errno = ENOMEM;
    return false;
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  pthread_t t{};
  if (rc == 0) {
    if (stack_bytes != 0) {
      // pthread_attr_setstacksize refuses sizes under the minimum, so a smaller request is raised
      // to it; 0 keeps the default.
      const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
      rc = pthread_attr_setstacksize(&attr, stack_bytes < least ? least : stack_bytes);
    }
    if (rc == 0) rc = pthread_create(&t, &attr, Trampoline, block);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // No thread was made, so Trampoline will not free the block.
    delete block;
    errno = rc;
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(t);
  started_ = true;
  return true;
}

void Thread::SetPriority(ThreadPriority) {}

// Does nothing when no thread is running or it was already joined. After a failure started_ stays
// true, so the destructor tries again.
bool Thread::Join() {
  if (!started_) return true;
  const int rc = pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  started_ = false;
  handle_ = 0;
  return true;
}

}  // namespace plk::platform
