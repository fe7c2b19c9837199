// What the fixtures' reset puts back between two tests: every test seam
// armed and every field of the state set, then one reset, and the library
// is as freshly loaded (the socket library, started once per process, stays
// started).
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "package/compressed.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "support/test_dir.h"
#include "transfer/progress.h"

namespace plk::test {
namespace {

// Adds to the counter that context points to, so a test reads the total from its own local
// variable.
void Count(void* context, std::uint64_t n) { *static_cast<std::uint64_t*>(context) += n; }

// The values right after a first reset serve as the baseline, so nothing an earlier test left
// armed can pass for a shipped value. The second reset has to bring the same values back.
TEST(ResetTest, EverySeamIsDisarmed) {
  ResetLibraryState();
  static int observed_calls = 0;
  int shipped[static_cast<int>(Timeout::kCount)];
  for (int t = 0; t < static_cast<int>(Timeout::kCount); ++t) {
    shipped[t] = TimeoutMs(static_cast<Timeout>(t));
  }
  // Whether a gzip program is found depends on the machine, so the answer itself is recorded
  // rather than expected to be a success.
  char found[kGzipAreaSize] = {};
  const bool was_found = GzipProgramPath(std::span<char, kGzipAreaSize>(found));

  for (int t = 0; t < static_cast<int>(Timeout::kCount); ++t) {
    SetTimeoutForTest(static_cast<Timeout>(t), 7);
  }
  platform::InjectWriteFault(3);
  platform::InjectReadFault(4);
  for (int c = 0; c < static_cast<int>(platform::SocketCall::kCount); ++c) {
    platform::FailNextSocketCall(static_cast<platform::SocketCall>(c), 10060);
  }
  platform::FailNextThreadStart(8);
  // The two flag values are armed and later queried separately, so a reset that clears just one of
  // them fails.
  platform::FailNextFlush(false, 5);
  platform::FailNextFlush(true, 5);
  // A lambda without captures converts to a plain function pointer; the counter therefore has to
  // come in through the context.
  const platform::CallObserver calls{
      [](void* context, platform::ObservedCall, const char*, const void*, std::size_t,
         long long) { ++*static_cast<int*>(context); },
      &observed_calls};
  platform::SetCallObserver(&calls);
  SetGzipProgramForTest("elsewhere/gzip");
  std::uint64_t counted = 0;
  const ProgressObserver observer{nullptr, Count, nullptr, nullptr, &counted};
  SetProgressObserver(&observer);

  // Both observers and their counters are still in scope here and until the test ends, so one that
  // stayed registered would show up as a count, not as a dangling pointer.
  ResetLibraryState();

  for (int t = 0; t < static_cast<int>(Timeout::kCount); ++t) {
    EXPECT_EQ(TimeoutMs(static_cast<Timeout>(t)), shipped[t]) << t;
  }
  // What the fault points answer: no budget, no armed number, no observer.
  EXPECT_EQ(seam::WriteBudget(1000), 1000u);
  // With nothing armed the budget grants the full request: 1000 asked, 1000 given.
  EXPECT_EQ(seam::ReadBudget(1000), 1000u);
  for (int c = 0; c < static_cast<int>(platform::SocketCall::kCount); ++c) {
    EXPECT_EQ(seam::SocketFault(static_cast<platform::SocketCall>(c)), 0) << c;
  }
  EXPECT_EQ(seam::ThreadStartFault(), 0);
  EXPECT_EQ(seam::FlushFault(false), 0);
  EXPECT_EQ(seam::FlushFault(true), 0);
  // The counting lambda ignores these null arguments; if it were still registered, observed_calls
  // would be 1.
  seam::Observe(platform::ObservedCall::kSend, nullptr, nullptr, 0, 0);
  EXPECT_EQ(observed_calls, 0);
  // Zero-filled like found, so both are terminated strings for the comparison even if the lookup
  // writes nothing.
  char now[kGzipAreaSize] = {};
  EXPECT_EQ(GzipProgramPath(std::span<char, kGzipAreaSize>(now)), was_found);
  EXPECT_STREQ(now, found);
  EXPECT_FALSE(ProgressObserved());
  // An observer left in place would bring counted to 5.
  ProgressBytes(5);
  EXPECT_EQ(counted, 0u);
}

TEST(ResetTest, TheWholeStateIsZeroButTheStartedSocketLibrary) {
  ResetLibraryState();
  LibraryState& s = g_state;
  s.ErrorCode = 5;
  std::strcpy(s.ErrorText, "error");
  std::strcpy(s.MessageText, "message");
  std::strcpy(s.StampText, "stamp");
  s.WinsockStarted = 1;
  // Marks at both ends of the buffer catch a reset that clears only part of it.
  s.PacketBuffer[0] = 0x55;
  s.PacketBuffer[kPacketSize - 1] = 0xAA;
  std::strcpy(s.GetQualifier, "QUAL");
  s.AbortFlag.store(1);
  s.ResendBlock.store(2);
  s.CompleteFlag.store(3);
  // An invented handle, used here only for being different from the zero state's.
  s.RasConnection = reinterpret_cast<ras::ConnectionHandle>(std::uintptr_t{9});

  ResetLibraryState();

  LibraryState zero{};
  zero.WinsockStarted = 1;
  EXPECT_EQ(s.ErrorCode, 0);
  EXPECT_STREQ(s.ErrorText, "");
  EXPECT_STREQ(s.MessageText, "");
  EXPECT_STREQ(s.StampText, "");
  EXPECT_EQ(s.LogFile, 0);
  EXPECT_FALSE(s.Connection.Open);
  EXPECT_EQ(s.WinsockStarted, 1);
  EXPECT_EQ(std::memcmp(s.PacketBuffer, zero.PacketBuffer, kPacketSize), 0);
  EXPECT_STREQ(s.GetQualifier, "");
  EXPECT_EQ(s.AbortFlag.load(), 0);
  EXPECT_EQ(s.ResendBlock.load(), 0);
  EXPECT_EQ(s.CompleteFlag.load(), 0);
  EXPECT_EQ(s.RasConnection, zero.RasConnection);
  // The reset keeps this flag, so the test must take its own 1 back, or later tests in this
  // process would inherit it. The checks above are all EXPECTs, so a failing one doesn't skip this
  // line.
  s.WinsockStarted = 0;  // it was never started here
}

}  // namespace
}  // namespace plk::test
