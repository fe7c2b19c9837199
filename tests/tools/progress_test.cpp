// The progress line's figures, driven with a clock the test sets: how far a
// transfer is with resends in it, the current rate and the time left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plinkard/progress_line.h"
#include "transfer/packet.h"

namespace plk::cli {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMeter::Clock;

constexpr std::uint64_t kBlock = kBlockSize;

class MeterTest : public ::testing::Test {
 protected:
  Clock::time_point At(std::chrono::milliseconds ms) const { return t0_ + ms; }
  const Clock::time_point t0_ = Clock::time_point() + 1000h;
  ProgressMeter meter_;
};

// An upload of 10 blocks sends blocks 1-6, is asked for 3 again (and later
// for 6), and goes on from there to the end: the file is counted once, the
// blocks sent again apart.
TEST_F(MeterTest, UploadCountsResentBytesApartAndNeverPassesTheSize) {
  const std::uint64_t size = 9 * kBlock + 100;
  meter_.Start(ProgressDirection::kUpload, static_cast<std::int64_t>(size), At(0ms));
  meter_.Bytes(6 * kBlock, At(100ms));
  EXPECT_EQ(meter_.Done(), 6 * kBlock);
  meter_.Resend(3);
  meter_.Bytes(4 * kBlock, At(200ms));  // blocks 3 to 6 again
  EXPECT_EQ(meter_.Done(), 6 * kBlock);
  EXPECT_EQ(meter_.Resent(), 4 * kBlock);
  meter_.Bytes(2 * kBlock, At(300ms));  // blocks 7, 8: new
  meter_.Resend(6);
  meter_.Bytes(4 * kBlock + 100, At(400ms));  // 6 to 8 again, then 9 and the last part
  EXPECT_EQ(meter_.Done(), size);
  EXPECT_EQ(meter_.Resent(), 7 * kBlock);
  EXPECT_EQ(meter_.Resends(), 2u);
  const std::string text = meter_.Text(At(400ms));
  EXPECT_TRUE(text.starts_with("upload 8.97 KiB of 8.97 KiB (100%), 0:00 left, ")) << text;
  EXPECT_TRUE(text.ends_with("/s, 2 resends, 6.90 KiB resent")) << text;
}

// The last packet's block asked for again after the whole file went: the
// line stays at the size.
TEST_F(MeterTest, ResendOfTheLastBlockKeepsTheTotalAtTheSize) {
  meter_.Start(ProgressDirection::kUpload, 2 * kBlock, At(0ms));
  meter_.Bytes(2 * kBlock, At(10ms));
  meter_.Resend(2);
  meter_.Bytes(kBlock, At(20ms));
  EXPECT_EQ(meter_.Done(), 2 * kBlock);
  EXPECT_EQ(meter_.Resent(), kBlock);
  EXPECT_NE(meter_.Text(At(20ms)).find("(100%)"), std::string::npos) << meter_.Text(At(20ms));
}

// A download asks for a block again but counts only what arrives in order,
// so nothing is resent on its line and the position never moves back.
TEST_F(MeterTest, DownloadResendsMoveNothingBack) {
  meter_.Start(ProgressDirection::kDownload, -1, At(0ms));
  meter_.Bytes(3 * kBlock, At(100ms));
  meter_.Resend(2);
  meter_.Bytes(kBlock, At(200ms));
  EXPECT_EQ(meter_.Done(), 4 * kBlock);
  EXPECT_EQ(meter_.Resent(), 0u);
  const std::string text = meter_.Text(At(200ms));
  EXPECT_TRUE(text.starts_with("download 3.95 KiB, ")) << text;
  EXPECT_TRUE(text.ends_with("/s, 1 resend")) << text;
  EXPECT_EQ(text.find(" of "), std::string::npos) << text;
}

// Fast for ten seconds, then slow: the rate is the slow one of the last
// seconds, not the average since the start, and the time left follows it.
TEST_F(MeterTest, RateIsTheCurrentOneAndTheTimeLeftFollowsIt) {
  const std::uint64_t size = 100'000'000;
  meter_.Start(ProgressDirection::kUpload, static_cast<std::int64_t>(size), At(0ms));
  std::uint64_t sent = 0;
  for (int ms = 100; ms <= 10'000; ms += 100) {  // 1 MB/s
    meter_.Bytes(100'000, At(std::chrono::milliseconds(ms)));
    sent += 100'000;
  }
  EXPECT_NEAR(meter_.Rate(At(10'000ms)), 1'000'000.0, 30'000.0);
  for (int ms = 10'100; ms <= 20'000; ms += 100) {  // 10 kB/s
    meter_.Bytes(1'000, At(std::chrono::milliseconds(ms)));
    sent += 1'000;
  }
  // Since the start it is some 500 kB/s; now it is 10 kB/s.
  EXPECT_NEAR(meter_.Rate(At(20'000ms)), 10'000.0, 1'000.0);
  const double left = static_cast<double>(size - sent) / meter_.Rate(At(20'000ms));
  EXPECT_GT(left, 2 * 3600);  // some 2:30:00 at 10 kB/s, not some 3:18 at 500 kB/s
  const std::string text = meter_.Text(At(20'000ms));
  EXPECT_NE(text.find("(10%), 2:"), std::string::npos) << text;
  EXPECT_NE(text.find(" left, 9."), std::string::npos) << text;  // 9.77 KiB/s
}

// A stall: with nothing moving the rate falls to nothing and the time left
// is unknown, rather than the last rate's estimate kept forever.
TEST_F(MeterTest, StalledTransferShowsNoRate) {
  meter_.Start(ProgressDirection::kUpload, 10 * kBlock, At(0ms));
  for (int i = 1; i <= 4; ++i) meter_.Bytes(kBlock, At(std::chrono::milliseconds(300 * i)));
  EXPECT_GT(meter_.Rate(At(1200ms)), 0.0);
  EXPECT_EQ(meter_.Rate(At(60s)), 0.0);
  const std::string text = meter_.Text(At(60s));
  EXPECT_NE(text.find("(40%), ? left, 0 B/s, 0 resends"), std::string::npos) << text;
}

// The texts of a few sizes, the empty file among them.
TEST_F(MeterTest, TextsOfSizes) {
  struct Case {
    std::int64_t size;
    std::uint64_t sent;
    const char* starts;
  } const cases[] = {
      {0, 0, "upload 0 B of 0 B (100%), 0:00 left, "},
      {1000, 500, "upload 500 B of 1000 B (50%), "},
      {5 * 1024 * 1024, 1024 * 1024, "upload 1.00 MiB of 5.00 MiB (20%), "},
  };
  for (const Case& c : cases) {
    ProgressMeter m;
    m.Start(ProgressDirection::kUpload, c.size, At(0ms));
    if (c.sent != 0) m.Bytes(c.sent, At(1000ms));
    const std::string text = m.Text(At(1000ms));
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
}

// The end of a transfer says its size, the time it took and the rate over
// that whole time, as the last state of the line.
TEST_F(MeterTest, SummaryGivesTheSizeTheTimeAndTheWholeRate) {
  meter_.Start(ProgressDirection::kUpload, 4 * kBlock, At(0ms));
  meter_.Bytes(4 * kBlock, At(1000ms));
  meter_.Resend(2);
  meter_.Bytes(2 * kBlock, At(2000ms));
  EXPECT_EQ(meter_.Summary(At(2000ms)),
            "upload 3.95 KiB in 0:02, 1.97 KiB/s, 1 resend, 1.97 KiB resent");
  ProgressMeter m;
  m.Start(ProgressDirection::kDownload, -1, At(0ms));
  m.Bytes(3 * 1024 * 1024, At(65000ms));
  EXPECT_EQ(m.Summary(At(65000ms)), "download 3.00 MiB in 1:05, 47.26 KiB/s, 0 resends");
}

// Cut to a width: whole parts go first, from the end, and the last column
// stays free; 0 (no width known) cuts nothing.
TEST(FitToWidthTest, DropsWholePartsFromTheEndThenCuts) {
  const std::string text = "upload 1.00 MiB of 5.00 MiB (20%), 0:07 left, 512 KiB/s, 0 resends";
  struct Case {
    int columns;
    const char* fitted;
  } const cases[] = {
      {0, "upload 1.00 MiB of 5.00 MiB (20%), 0:07 left, 512 KiB/s, 0 resends"},
      {80, "upload 1.00 MiB of 5.00 MiB (20%), 0:07 left, 512 KiB/s, 0 resends"},
      {67, "upload 1.00 MiB of 5.00 MiB (20%), 0:07 left, 512 KiB/s, 0 resends"},
      {66, "upload 1.00 MiB of 5.00 MiB (20%), 0:07 left, 512 KiB/s"},
      {40, "upload 1.00 MiB of 5.00 MiB (20%)"},
      {20, "upload 1.00 MiB of "},
      {1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitToWidth(text, c.columns), c.fitted) << c.columns;
  }
}

}  // namespace
}  // namespace plk::cli
