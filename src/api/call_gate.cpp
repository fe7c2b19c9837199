#include "api/call_gate.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/lock.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

// The call lock, and the thread that holds it (0: none). Only the holder
// writes its own id there, so a thread that finds its own id is inside its
// own call; any other value tells it nothing but that it must wait.
constinit platform::StaticLock g_call_lock;
constinit std::atomic<unsigned long> g_holder{0};
// The exported function that holds the lock; read only by the holder's own
// thread, for the text of a call refused there.
const char* g_holder_name = nullptr;

struct LastCallStatus {
  int code;
  char text[kErrorTextSize];
};

// The status of the last finished call, for fnGetErrorText; the lock is
// held for a copy in or out, never longer.
constinit platform::StaticLock g_last_lock;
constinit LastCallStatus g_last{};

void Publish(int code, const char* text) {
  const platform::StaticLockHold hold(g_last_lock);
  g_last.code = code;
  if (text != nullptr) CopyText(g_last.text, text);
}

}  // namespace

CallGate::CallGate(const char* name) {
  const unsigned long self = platform::CurrentThreadId();
  refused_ = g_holder.load(std::memory_order_relaxed) == self;
  if (refused_) {
    // g_state belongs to the call under way: the refusal touches none of it.
    char text[kErrorTextSize];
    CheckMessageArguments<Msg::kCallRefused, const char*, const char*>();
    FormatText(text, MessageFormatOf(Msg::kCallRefused), name, g_holder_name);
    Publish(0, text);
    return;
  }
  g_call_lock.Lock();
  g_holder.store(self, std::memory_order_relaxed);
  g_holder_name = name;
  BeginCancellableCall();
  g_state.Report.TextSet = false;
  g_state.Report.Made = false;
}

CallGate::~CallGate() {
  if (refused_) return;
  EndCancellableCall();
  const LibraryState& s = g_state;
  if (s.Report.Made) {
    Publish(s.Report.Code, s.Report.Text);
  } else {
    // A call that set no text leaves the last one standing, as ErrorText
    // does; its number is the one it left.
    Publish(s.ErrorCode, s.Report.TextSet ? s.ErrorText : nullptr);
  }
  g_holder_name = nullptr;
  g_holder.store(0, std::memory_order_relaxed);
  g_call_lock.Unlock();
}

int ResultOfCall(int result) {
  // What was done stays reported as done: a download in place and
  // confirmed, the server's "no data", a call the stop came too late for.
  if (result == 0 || result == AsInt(Result::kNoData) || !CancelTaken()) return result;
  LibraryState& s = g_state;
  s.Report.Made = false;
  s.ErrorCode = platform::wsa::kInterrupted;
  if (LastPacketWent()) {
    SetErrorText<Msg::kCancelledAfterLast>(g_holder_name);
    return AsInt(Result::kCancelledAfterLast);
  }
  SetErrorText<Msg::kCancelled>(g_holder_name);
  return AsInt(Result::kCancelled);
}

int CopyLastCallStatus(char* buffer, int size) {
  const platform::StaticLockHold hold(g_last_lock);
  if (buffer != nullptr && size > 0) {
    const void* end = std::memchr(g_last.text, '\0', sizeof g_last.text);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - g_last.text)
                       : sizeof g_last.text - 1;
    const std::size_t kept = std::min(length, static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, g_last.text, kept);
    buffer[kept] = '\0';
  }
  return g_last.code;
}

void ResetLastCallStatus() {
  const platform::StaticLockHold hold(g_last_lock);
  g_last = LastCallStatus{};
}

}  // namespace plk
