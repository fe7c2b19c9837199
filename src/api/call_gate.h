// Exported calls one at a time, and the status fnGetErrorText reads.
//
// Every exported function but fnGetErrorText holds one process-wide lock
// for its whole run: a call from a second thread waits until the first has
// returned, then runs as if it had been called after it (which of several
// waiting calls goes first is not promised). At its end each call leaves
// its status text and number in a snapshot of their own, which
// fnGetErrorText copies under a lock held for that copy only, so that a
// reader never waits for a running call and never sees half of a text.
//
// What must never wait for a running call (fnGetErrorText, stopping one
// under way) takes neither the call lock nor anything the call under way
// touches: only the snapshot here, or atomics of its own.
#pragma once

namespace plk {

// Held by each exported function from its first step to its return.
class CallGate {
 public:
  // name: the exported function, for the text of a refused call.
  explicit CallGate(const char* name);
  // Leaves the call's status in the snapshot, then lets the next call in.
  ~CallGate();
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Whether the call came from inside a call that runs on the same thread
  // (a host's callback, say): waiting would wait for ever on the thread
  // itself. Such a call is refused at once: it must return kRefusedCall
  // without touching anything; the snapshot already names the refusal.
  bool Refused() const { return refused_; }

 private:
  bool refused_;
};

inline constexpr int kRefusedCall = -1;

// The result a call under the gate returns for what its work returned:
// the stop's own result and text when the host stopped it (fnCancel, its
// progress function) and the work failed for it.
int ResultOfCall(int result);

// fnGetErrorText: the last finished call's status text into buffer, cut to
// size - 1 bytes and always terminated (nothing copied for a null buffer or
// a size below 1); returns its number.
int CopyLastCallStatus(char* buffer, int size);

// Puts the snapshot back as the library has it when loaded (the tests'
// reset between cases; never while a call runs).
void ResetLastCallStatus();

}  // namespace plk
