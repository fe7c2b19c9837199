// A slim reader/writer lock taken exclusively: it needs no initialisation
// beyond zero and no clean-up, and cannot fail.
#include "platform/lock.h"

#include <windows.h>

namespace plk::platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

void StaticLock::Lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

void StaticLock::Unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

}  // namespace plk::platform
