// A test seam: an observer of the platform calls that decide whether a file
// survives a power cut and when the server learns of it, in the order the
// library makes them: flushes of a file and of a folder, the rename that
// puts a file in place, and every send on a socket. The tests check the
// order (a file flushed, then renamed, then its folder flushed, and only
// then the confirmation sent) on the calls themselves. Nothing exported
// arms it; while none is set a call costs one load.
#pragma once

#include <atomic>
#include <cstddef>

namespace plk::platform {

enum class ObservedCall { kFlushFile, kFlushFolder, kRename, kSend };

struct CallObserver {
  // name: the folder flushed or the rename's new name (nullptr for a file
  // flush and a send); data and size: the bytes a send took (nullptr, 0
  // otherwise). Called after the call, with its result (0 or -1; a send's
  // count).
  void (*call)(void* context, ObservedCall call, const char* name, const void* data,
               std::size_t size, long long result);
  void* context;
};

namespace detail {
inline std::atomic<const CallObserver*> g_call_observer{nullptr};
}  // namespace detail

// Installs (or, with nullptr, removes) the observer; between transfers only.
inline void SetCallObserver(const CallObserver* observer) {
  detail::g_call_observer.store(observer);
}

// For the backends: reports one call when someone observes.
inline void ObserveCall(ObservedCall call, const char* name, const void* data, std::size_t size,
                        long long result) {
  const CallObserver* o = detail::g_call_observer.load(std::memory_order_relaxed);
  if (o != nullptr && o->call != nullptr) o->call(o->context, call, name, data, size, result);
}

}  // namespace plk::platform
