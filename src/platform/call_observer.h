// A test seam: an observer of the platform calls that decide whether a file
// survives a power cut and when the server learns of it, in the order the
// library makes them: writes to a file, writeback started early, flushes of
// a file and of a folder, the rename that puts a file in place, and every
// send on a socket. The tests check the
// order (a file flushed, then renamed, then its folder flushed, and only
// then the confirmation sent) on the calls themselves. Nothing exported
// arms it, and the shipped library has none of it (platform/fault_points.h).
#pragma once

#include <cstddef>

namespace plk::platform {

enum class ObservedCall { kFlushFile, kFlushFolder, kRename, kSend, kWrite, kStartWriteback };

struct CallObserver {
  // name: the folder flushed or the rename's new name (nullptr for the
  // others); data and size: the bytes a send or a write took, or for a
  // writeback nullptr and the range's length (nullptr, 0 otherwise). Called
  // after the call, with its result (0 or -1; a send's or a write's count).
  void (*call)(void* context, ObservedCall call, const char* name, const void* data,
               std::size_t size, long long result);
  void* context;
};

#if defined(PLINKARD_TEST_SEAMS)
// Installs (or, with nullptr, removes) the observer; between transfers only.
void SetCallObserver(const CallObserver* observer);
#endif

}  // namespace plk::platform
