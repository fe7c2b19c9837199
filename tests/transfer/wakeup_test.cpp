// The wake-up between the upload's two threads: nothing is lost, nothing is
// made up, and a wait without a notification ends after its time.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/thread.h"
#include "support/wait.h"

namespace plk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(WakeupTest, ANotificationBeforeTheWaitIsKeptAndCountsOnce) {
  platform::Wakeup wakeup;
  wakeup.Notify();
  wakeup.Notify();
  const auto start = steady_clock::now();
  EXPECT_TRUE(wakeup.Wait(60000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
  EXPECT_FALSE(wakeup.Wait(50));
}

TEST(WakeupTest, AWaitWithoutNotificationEndsAfterItsTime) {
  platform::Wakeup wakeup;
  for (const int ms : {0, 100}) {
    SCOPED_TRACE(ms);
    const auto start = steady_clock::now();
    EXPECT_FALSE(wakeup.Wait(ms));
    const auto took = steady_clock::now() - start;
    // The system's timer may round a wait to its tick either way.
    EXPECT_GE(took, milliseconds(ms) - milliseconds(20));
    EXPECT_LT(took, milliseconds(ms + kTestWaitMs));
  }
}

int NotifyLater(void* arg) {
  platform::SleepMilliseconds(100);
  static_cast<platform::Wakeup*>(arg)->Notify();
  return 0;
}

TEST(WakeupTest, ANotificationFromAnotherThreadEndsALongWait) {
  platform::Wakeup wakeup;
  platform::Thread notifier;
  ASSERT_TRUE(notifier.Start(NotifyLater, &wakeup));
  const auto start = steady_clock::now();
  EXPECT_TRUE(wakeup.Wait(120000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(60000));
  EXPECT_TRUE(notifier.Join());
}

}  // namespace
}  // namespace plk::test
