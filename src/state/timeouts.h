// Every time-out of the library, in one table. The shipped values are fixed;
// the unit tests shorten them through SetTimeoutForTest, which no exported
// function reaches and only the test build has.
#pragma once

namespace plk {

enum class Timeout : int {
  kConnect,        // the connection must become writable within this
  kRecvWait,       // silence allowed per wait on the calling thread
  kRecvPoll,       // one wait of the acknowledgement listener
  kFinalWaitTick,  // sender's checks while it waits for the final answer
  kGzip,           // one run of the external gzip program
  kHangUpTick,     // between the status queries after a dial-up hang-up
  kTlsClose,       // room for the TLS close_notify at fnCloseSocket
  kCount
};

// Milliseconds.
int TimeoutMs(Timeout which);

#if defined(PLINKARD_TEST_SEAMS)
// Test hook: replaces one value until the next call (ms <= 0 restores the
// shipped value). Only the test build has it.
void SetTimeoutForTest(Timeout which, int ms);
#endif

}  // namespace plk
