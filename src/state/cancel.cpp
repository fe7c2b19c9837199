#include "state/cancel.h"

#include <atomic>
#include <cstdint>

namespace plk {
namespace {

using Generation = std::uint32_t;

// The generation of the call under way (0: none), the one a stop named,
// and the stops between reading the socket and its shutdown.
constinit std::atomic<Generation> g_running{0};
constinit std::atomic<Generation> g_cancelled{0};
constinit std::atomic<int> g_in_flight{0};
constinit std::atomic<bool> g_uncuttable{false};
constinit std::atomic<bool> g_last_going{false};
constinit std::atomic<platform::SocketHandle> g_socket{platform::kInvalidSocket};
// Only the call gate's holder writes it.
Generation g_next = 0;

static_assert(std::atomic<Generation>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<platform::SocketHandle>::is_always_lock_free);

// A stop does a few stores and one shutdown, never waits: this spins only
// for as long as one of them takes.
void WaitForStopsInFlight() {
  while (g_in_flight.load() != 0) {
  }
}

}  // namespace

bool RequestCancel() {
  // Counted before anything is read, so that a call that takes the socket
  // away or ends after this point waits for the shutdown below (all of it
  // sequentially consistent: each side sees the other's store).
  g_in_flight.fetch_add(1);
  const Generation running = g_running.load();
  if (running != 0) {
    g_cancelled.store(running);
    if (!g_uncuttable.load()) {
      const platform::SocketHandle s = g_socket.load();
      if (s != platform::kInvalidSocket) platform::ShutdownBoth(s);
    }
  }
  g_in_flight.fetch_sub(1);
  return running != 0;
}

void BeginCancellableCall() {
  if (++g_next == 0) g_next = 1;  // 0 stands for no call
  g_uncuttable.store(false);
  g_last_going.store(false);
  g_running.store(g_next);
}

void EndCancellableCall() {
  g_running.store(0);
  WaitForStopsInFlight();
}

bool CancelTaken() {
  const Generation running = g_running.load();
  return running != 0 && g_cancelled.load() == running;
}

void PublishCancelSocket(platform::SocketHandle s) {
  g_socket.store(s);
  if (s == platform::kInvalidSocket) WaitForStopsInFlight();
}

void StopIfCancelled() {
  if (!CancelTaken() || g_uncuttable.load()) return;
  const platform::SocketHandle s = g_socket.load();
  if (s != platform::kInvalidSocket) platform::ShutdownBoth(s);
}

bool EnterUncuttable() {
  g_uncuttable.store(true);
  // A stop that read the flag before it was set may still shut down; once
  // none is in flight, any later one sees the flag.
  WaitForStopsInFlight();
  if (!CancelTaken()) return true;
  g_uncuttable.store(false);
  return false;
}

void MarkLastPacketGoing() { g_last_going.store(true); }

bool LastPacketWent() { return g_last_going.load(); }

}  // namespace plk
