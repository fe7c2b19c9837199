// std::mutex: constant-initialised on POSIX (PTHREAD_MUTEX_INITIALIZER).
#include "platform/lock.h"

namespace plk::platform {

void StaticLock::Lock() noexcept { mutex_.lock(); }

void StaticLock::Unlock() noexcept { mutex_.unlock(); }

}  // namespace plk::platform
