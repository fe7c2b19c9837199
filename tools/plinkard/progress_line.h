// The progress line of a transfer on a terminal: how far it is, the current
// rate, and how often a block had to go again. Fed by the transfer code's
// progress observer; off a terminal nothing is installed and nothing is
// drawn.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "transfer/progress.h"

namespace plk::cli {

// The figures of one transfer. Every event comes with its time, so that
// the figures follow from the events alone.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  void Start(ProgressDirection direction, std::int64_t total, Clock::time_point now);
  void Bytes(std::uint64_t count, Clock::time_point now);
  void Resend(std::uint32_t block);

  // The file's bytes that have gone (or come) at least once: an upload's
  // bytes sent again after a resend are not in here, so this never passes
  // the file's size.
  std::uint64_t Done() const { return done_; }
  std::uint64_t Resent() const { return resent_; }
  std::uint32_t Resends() const { return resends_; }
  ProgressDirection Direction() const { return direction_; }
  bool Moved() const { return done_ != 0 || resends_ != 0; }

  // Bytes a second over the last few seconds, everything sent or received
  // counted (resent bytes too); 0 before there is a span to measure.
  double Rate(Clock::time_point now) const;

  // "upload 12.0 KiB of 19.7 KiB (61%), 1.20 MiB/s, 0:01 left, 1 resend,
  // 2.00 KiB resent"; a download, whose size is not known beforehand:
  // "download 4.56 MiB, 1.20 MiB/s, 0 resends".
  std::string Text(Clock::time_point now) const;

  // The last word on a transfer, as it ends: "upload 19.7 KiB in 0:02,
  // 9.85 KiB/s, 1 resend, 2.00 KiB resent", the rate over the whole time.
  std::string Summary(Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };
  void Note(Clock::time_point now);
  // ", 2.00 KiB resent" when an upload sent bytes again; nothing otherwise.
  void AppendResent(std::string* line) const;

  ProgressDirection direction_ = ProgressDirection::kUpload;
  Clock::time_point started_{};
  std::int64_t total_ = -1;
  std::uint64_t position_ = 0;  // where in the file the next bytes go
  std::uint64_t done_ = 0;
  std::uint64_t resent_ = 0;
  std::uint64_t moved_ = 0;  // done_ + resent_
  std::uint32_t resends_ = 0;
  // The samples the rate is measured over: one every kSampleEvery at most,
  // the oldest overwritten first.
  std::array<Sample, 24> samples_{};
  std::size_t sample_count_ = 0;
  std::size_t next_sample_ = 0;
};

// text cut to fit a line of columns (0: unknown, no cut), so that a redraw
// stays on its line: whole ", "-separated parts are dropped from the end
// first, then the rest is cut.
std::string FitToWidth(const std::string& text, int columns);

class ProgressLine {
 public:
  // Installs the observer when enabled and stream is a terminal, or when
  // verbose_command is given: then each transfer's start and end is also
  // told in a line of its own, "plinkard: COMMAND: upload begins (N bytes)",
  // on a terminal or not.
  // With tell_resends too (-vv), each block asked for again is told as it
  // is asked: "plinkard: COMMAND: block N asked for again".
  ProgressLine(std::FILE* stream, bool enabled, const char* verbose_command = nullptr,
               bool tell_resends = false);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // With verbose_command: note(arg) runs before each transfer's start line,
  // while the connection is open (inside a job too).
  void SetStartNote(void (*note)(void*), void* arg) {
    note_ = note;
    note_arg_ = arg;
  }

 private:
  static void OnStart(void* self, ProgressDirection direction, std::int64_t total);
  static void OnBytes(void* self, std::uint64_t count);
  static void OnResend(void* self, std::uint32_t block);
  static void OnEnd(void* self);
  void Draw(bool force);
  void DrawText(const std::string& text);

  using Clock = ProgressMeter::Clock;
  std::FILE* out_;
  bool draw_ = false;
  const char* verbose_command_;
  bool tell_resends_ = false;
  bool installed_ = false;
  void (*note_)(void*) = nullptr;
  void* note_arg_ = nullptr;
  ProgressObserver observer_{};
  ProgressMeter meter_;
  Clock::time_point last_draw_{};
  std::size_t drawn_ = 0;  // length of the text on the line now
};

}  // namespace plk::cli
