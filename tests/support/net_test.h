// Fixture for the connection tests: a freshly reset library with short
// time-outs, and helpers to log in to a fake server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "net/connection.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/text.h"
#include "support/fake_server.h"
#include "support/test_dir.h"
#include "support/wait.h"

namespace plk::test {

// For the rows where the client must give up waiting.
inline constexpr int kShortWaitMs = 300;

inline void UseTestTimeouts() {
  SetTimeoutForTest(Timeout::kConnect, kTestWaitMs);
  SetTimeoutForTest(Timeout::kRecvWait, kTestWaitMs);
  SetTimeoutForTest(Timeout::kRecvPoll, kTestWaitMs);
}

// Marks ErrorText, so a test can see that a call left it alone.
inline constexpr char kPreviousText[] = "previous text\n";
inline void MarkErrorText() { CopyText(g_state.ErrorText, kPreviousText); }

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override { ResetLibraryState(); }

  // The library as a test starts with it, also for each row of a table.
  static void Fresh() {
    ResetLibraryState();
    UseTestTimeouts();
  }

  // Logs in to a fake server on 127.0.0.1.
  static int LogIn(const FakeServer& server, const char* user = "user",
                   const char* password = "secret") {
    return ConnectAndLogin(user, password, "127.0.0.1", server.Port());
  }
};

// What a reader makes of the peer's reset: ErrorCode (or AbortFlag) and
// RecvWait's message. Where the socket layer reports a reset as a close
// (wine), it reads as the close it is reported as.
struct ResetOutcome {
  int code;
  const char* text;
};
inline ResetOutcome ResetAsRead() {
  if (HowAResetReads() == ResetReads::kAsClose) return {1, "[S2103]:read socket failed \n"};
  return {10054, "[S2102]:read socket failed : [C10054]:Connection reset by peer.\n"};
}

// Whether code (ErrorCode or AbortFlag) is what a reader may make of the
// peer's reset. A socket layer that reports a reset as a close (wine) does
// not do so every time: there a reset may still read as one.
inline bool IsAResetAsRead(int code) {
  return code == ResetAsRead().code || (HowAResetReads() == ResetReads::kAsClose && code == 10054);
}

// RecvWait's message for a reset that read as code.
inline const char* ResetTextFor(int code) {
  return code == 1 ? "[S2103]:read socket failed \n"
                   : "[S2102]:read socket failed : [C10054]:Connection reset by peer.\n";
}

// Milliseconds since start.
inline long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace plk::test
