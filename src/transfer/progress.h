// An optional observer of transfers: the host's progress function
// (fnSetProgress) stands behind it. Unset, each hook is one test of a null
// pointer.
#pragma once

#include <cstdint>

#include "plinkard.h"

namespace plk {

enum class ProgressDirection { kUpload, kDownload };

struct ProgressObserver {
  // total: the file's size in bytes, or -1 when it is not known (a download).
  void (*start)(void* context, ProgressDirection direction, std::int64_t total);
  // File bytes moved since the last call. An upload sends from the start of
  // the block of a resend again, so its bytes count anew from there.
  void (*bytes)(void* context, std::uint64_t count);
  void (*resend)(void* context, std::uint32_t block);  // a block asked for again
  void (*end)(void* context);
  void* context;
};

// Installs (or, with nullptr, removes) the observer. Call it between
// transfers, never during one.
void SetProgressObserver(const ProgressObserver* observer);

// fnSetProgress: the host's function (nullptr: none) behind the observer.
void SetHostProgress(PlinkardProgress function);

// A download's last packet is in: its size is known at the end.
void ProgressWhole();

extern const ProgressObserver* g_progress;

// Whether anyone observes: what only the observer needs is not worked out
// otherwise.
inline bool ProgressObserved() { return g_progress != nullptr; }

inline void ProgressStart(ProgressDirection d, std::int64_t total = -1) {
  if (g_progress != nullptr && g_progress->start) g_progress->start(g_progress->context, d, total);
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
