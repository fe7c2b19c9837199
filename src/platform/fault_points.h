// Where the test seams step into the library: the points at which the
// backends, the time-out table and the gzip runner ask whether a test
// armed a fault, shortened a wait or watches a call. Only the library's
// test build (PLINKARD_TEST_SEAMS, the static library the unit tests link)
// answers them; in the shipped library every point is an inline constant,
// so libplinkard.so and plinkard.dll hold no test code. Only the files
// that are compiled once for each build include this header.
#pragma once

#include <cstddef>

#include "platform/call_observer.h"
#include "platform/sockets.h"

namespace plk::seam {

#if defined(PLINKARD_TEST_SEAMS)
// The number the calling thread armed for this socket call (0 when none),
// disarmed.
int SocketFault(platform::SocketCall call);
// The system error number armed for the next thread start (0 when none),
// disarmed.
int ThreadStartFault();
// The errno value armed for the next flush of a file or of a folder (0 when
// none), disarmed.
int FlushFault(bool folder);
// How many of size bytes a write (a read) may still move; the budget
// shrinks by that many. All of them when no fault is armed.
std::size_t WriteBudget(std::size_t size);
std::size_t ReadBudget(std::size_t size);
// Gives back what a write (a read) did not use.
void ReturnWriteBudget(std::size_t unused);
void ReturnReadBudget(std::size_t unused);
// Reports one call to the observer a test set, if any.
void Observe(platform::ObservedCall call, const char* name, const void* data, std::size_t size,
             long long result);
// A test's value for the time-out of this index in the time-out table, in
// milliseconds; 0 for the shipped one. (An index, so that the platform layer
// needs nothing of the table.)
int TimeoutOverride(int which);
// The gzip program a test put in place of the usual one, or nullptr.
const char* GzipProgram();
// How many of RenameNoReplace's atomic ways a test made it skip (0 to 2).
int RenameWaysSkipped();
// Whether a test armed the refusal of the TLS 1.3 credentials structure
// for the next TLS connect; disarmed.
bool Tls13CredentialsRefused();
// Whether a test asked that the next TLS connect make its credentials anew
// instead of taking those kept for its settings; disarmed.
bool FreshTlsCredentials();
#else
inline int SocketFault(platform::SocketCall) { return 0; }
inline int ThreadStartFault() { return 0; }
inline int FlushFault(bool) { return 0; }
inline std::size_t WriteBudget(std::size_t size) { return size; }
inline std::size_t ReadBudget(std::size_t size) { return size; }
inline void ReturnWriteBudget(std::size_t) {}
inline void ReturnReadBudget(std::size_t) {}
inline void Observe(platform::ObservedCall, const char*, const void*, std::size_t, long long) {}
inline int TimeoutOverride(int) { return 0; }
inline const char* GzipProgram() { return nullptr; }
inline int RenameWaysSkipped() { return 0; }
inline bool Tls13CredentialsRefused() { return false; }
inline bool FreshTlsCredentials() { return false; }
#endif

}  // namespace plk::seam
