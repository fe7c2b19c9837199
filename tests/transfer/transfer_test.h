// Fixture for the transfer tests: a fresh working directory, short
// time-outs, and a login to a fake server that then plays the transfer.
#pragma once

#include <gtest/gtest.h>

#include "net/connection.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "support/fake_server.h"
#include "support/net_test.h"
#include "support/test_dir.h"
#include "support/transfer_support.h"

namespace plk::test {

class TransferTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UseTestTimeouts();
  }

  // Closes the client's side and waits for the server's script to end.
  static bool Finish(FakeServer& server) {
    fnCloseSocket();
    return server.WaitDone(kTestWaitMs);
  }

  // Finish, and the server's script ran as written. A test's last step.
  static void FinishAsScripted(FakeServer& server) {
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(server.Connection(0).failure, "");
  }

  // Writes bytes to up.bin, the file the upload tests send, and returns them.
  Bytes Uploading(Bytes bytes) const {
    WriteFileBytes(dir_ / "up.bin", bytes);
    return bytes;
  }

  // Logs in to server (its script starts with the login exchange).
  static void LogIn(const FakeServer& server) {
    ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0)
        << g_state.ErrorText;
  }
};

}  // namespace plk::test
