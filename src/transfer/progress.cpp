#include "transfer/progress.h"

#include <cstdint>

#include "platform/clock.h"
#include "state/cancel.h"
#include "transfer/packet.h"

namespace plk {

const ProgressObserver* g_progress = nullptr;

void SetProgressObserver(const ProgressObserver* observer) { g_progress = observer; }

namespace {

// A host's progress function sees the figures of one transfer, worked out
// here from the observer's steps; only the call under way touches them.
constexpr std::int64_t kHostCallSpacingMs = 100;

struct HostProgress {
  PlinkardProgress function = nullptr;
  int direction = 0;
  std::int64_t total = -1;
  // Where the bytes arrive or go now (an upload's resend moves it back),
  // and the furthest it came: what the host is shown.
  std::uint64_t position = 0;
  std::uint64_t done = 0;
  int resends = 0;
  bool whole = false;  // a download's last packet is in
  std::int64_t last_call_ms = 0;
};

HostProgress g_host;

void CallHost(bool always) {
  const std::int64_t now = platform::MonotonicMilliseconds();
  if (!always && now - g_host.last_call_ms < kHostCallSpacingMs) return;
  g_host.last_call_ms = now;
  const int stop = g_host.function(g_host.direction, static_cast<double>(g_host.done),
                                   static_cast<double>(g_host.total), g_host.resends);
  if (stop != 0) RequestCancel();
}

void HostStart(void*, ProgressDirection d, std::int64_t total) {
  g_host.direction = d == ProgressDirection::kUpload ? 0 : 1;
  g_host.total = total;
  g_host.position = g_host.done = 0;
  g_host.resends = 0;
  g_host.whole = false;
  CallHost(true);
}

void HostBytes(void*, std::uint64_t count) {
  g_host.position += count;
  if (g_host.position > g_host.done) g_host.done = g_host.position;
  CallHost(false);
}

void HostResend(void*, std::uint32_t block) {
  ++g_host.resends;
  // An upload sends again from the block's start; a download asks for the
  // block it is missing, which its byte count never passed.
  if (g_host.direction == 0 && block > 0) {
    g_host.position = static_cast<std::uint64_t>(block - 1) * kBlockSize;
  }
}

void HostEnd(void*) {
  // A download's size is known once its last packet is in.
  if (g_host.direction == 1 && g_host.whole) {
    g_host.total = static_cast<std::int64_t>(g_host.done);
  }
  CallHost(true);
}

constexpr ProgressObserver kHostObserver{HostStart, HostBytes, HostResend, HostEnd, nullptr};

}  // namespace

void ProgressWhole() { g_host.whole = true; }

void SetHostProgress(PlinkardProgress function) {
  g_host = HostProgress{};
  g_host.function = function;
  SetProgressObserver(function != nullptr ? &kHostObserver : nullptr);
}

}  // namespace plk
