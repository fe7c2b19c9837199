// The progress line of a transfer on a terminal: bytes moved, rate, and how
// often a block had to go again. Fed by the transfer code's progress
// observer; off a terminal nothing is installed and nothing is drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "transfer/progress.h"

namespace plk::cli {

class ProgressLine {
 public:
  // Installs the observer when enabled and stream is a terminal.
  ProgressLine(std::FILE* stream, bool enabled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  static void OnStart(void* self, ProgressDirection direction);
  static void OnBytes(void* self, std::uint64_t count);
  static void OnResend(void* self, std::uint32_t block);
  static void OnEnd(void* self);
  void Draw(bool force);

  using Clock = std::chrono::steady_clock;
  std::FILE* out_;
  bool installed_ = false;
  ProgressObserver observer_{};
  ProgressDirection direction_ = ProgressDirection::kUpload;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
  std::uint64_t bytes_ = 0;
  std::uint32_t resends_ = 0;
  std::size_t drawn_ = 0;  // length of the text on the line now
};

}  // namespace plk::cli
