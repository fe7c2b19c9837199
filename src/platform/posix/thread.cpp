// pthreads. Priorities are left alone: an unprivileged process may lower a
// thread's priority but never raise it again.
#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace plk::platform {
namespace {

struct StartBlock {
  Thread::Entry entry;
  void* arg;
};

void* Trampoline(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.entry(block.arg);
  return nullptr;
}

}  // namespace

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

Thread::~Thread() {
  if (started_) Join();
}

bool Thread::Start(Entry entry, void* arg) {
  if (const int fault = TakeThreadStartFault()) {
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
  pthread_t t;
  int rc = pthread_create(&t, nullptr, Trampoline, block);
  if (rc != 0) {
    delete block;
    errno = rc;
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(t);
  started_ = true;
  return true;
}

void Thread::SetPriority(ThreadPriority) {}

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
