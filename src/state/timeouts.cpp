#include "state/timeouts.h"

#include "platform/fault_points.h"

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

}  // namespace

int TimeoutMs(Timeout which) {
  const int i = static_cast<int>(which);
  const int o = seam::TimeoutOverride(i);
  return o > 0 ? o : kShipped[i];
}

}  // namespace plk
