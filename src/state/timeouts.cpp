#include "state/timeouts.h"

#include <atomic>

namespace plk {
namespace {

constexpr int kShipped[] = {
    60 * 1000,   // kConnect
    300 * 1000,  // kRecvWait
    5 * 1000,    // kRecvPoll
    200,         // kFinalWaitTick
    180 * 1000,  // kGzip
    25,          // kHangUpTick: 200 queries at most, so 5 seconds
    5 * 1000,    // kTlsClose
};
static_assert(sizeof kShipped / sizeof kShipped[0] == static_cast<int>(Timeout::kCount));

// Read by the acknowledgement thread too, hence atomic.
std::atomic<int> g_override[static_cast<int>(Timeout::kCount)];

}  // namespace

int TimeoutMs(Timeout which) {
  const int i = static_cast<int>(which);
  const int o = g_override[i].load(std::memory_order_relaxed);
  return o > 0 ? o : kShipped[i];
}

void SetTimeoutForTest(Timeout which, int ms) {
  g_override[static_cast<int>(which)].store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

}  // namespace plk
