// An optional observer of transfers, for a command-line host's progress line.
// Internal: none of the exported functions reach it. Unset, each hook is one
// test of a null pointer.
#pragma once

#include <cstdint>

namespace plk {

enum class ProgressDirection { kUpload, kDownload };

struct ProgressObserver {
  void (*start)(void* context, ProgressDirection direction);
  void (*bytes)(void* context, std::uint64_t count);   // file bytes moved since the last call
  void (*resend)(void* context, std::uint32_t block);  // a block asked for again
  void (*end)(void* context);
  void* context;
};

// Installs (or, with nullptr, removes) the observer. Call it between
// transfers, never during one.
void SetProgressObserver(const ProgressObserver* observer);

extern const ProgressObserver* g_progress;

inline void ProgressStart(ProgressDirection d) {
  if (g_progress != nullptr && g_progress->start) g_progress->start(g_progress->context, d);
}
inline void ProgressBytes(std::uint64_t n) {
  if (g_progress != nullptr && g_progress->bytes) g_progress->bytes(g_progress->context, n);
}
inline void ProgressResend(std::uint32_t block) {
  if (g_progress != nullptr && g_progress->resend) g_progress->resend(g_progress->context, block);
}
inline void ProgressEnd() {
  if (g_progress != nullptr && g_progress->end) g_progress->end(g_progress->context);
}

}  // namespace plk
