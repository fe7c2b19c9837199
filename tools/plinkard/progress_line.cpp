// Drawing the progress line.
#include "plinkard/progress_line.h"

#include <algorithm>
#include <cstring>

#include "plinkard/terminal.h"
#include "transfer/packet.h"

namespace plk::cli {
namespace {

// Turns a transfer's events into running figures and redraws them as one line of text in place.
// The static callbacks get the ProgressLine back through self, hand the event to its
// ProgressMeter, and then call Draw, which asks the meter for Text and writes it after a carriage
// return. OnStart has to come first, since it resets the meter; OnEnd either closes the line or
// wipes it. The meter keeps totals plus a ring of timed samples, from which the rate is worked
// out.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// The rate is what moved in the last kRateWindow; a sample is taken every
// kSampleEvery, so the samples kept always reach back that far.
constexpr auto kSampleEvery = std::chrono::milliseconds(250);
// Tied to the size of samples_: 24 samples at least 250 ms apart span 23 * 250 ms = 5.75 s, just
// over this window. A longer window or closer samples need a larger ring.
constexpr auto kRateWindow = std::chrono::seconds(5);

// "532 B", "12.3 KiB", "4.56 MiB", "1.20 GiB".
void FormatBytes(char* buf, std::size_t size, double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  if (unit == 0) {
    std::snprintf(buf, size, "%.0f B", bytes);
  } else {
    // Three or four figures at any size: 1536 bytes give "1.50 KiB", 204800 give "200.0 KiB".
    std::snprintf(buf, size, bytes < 100.0 ? "%.2f %s" : "%.1f %s", bytes, kUnits[unit]);
  }
}

// "0:07", "12:34", "1:02:03"; "?" past 99 hours.
void FormatDuration(char* buf, std::size_t size, double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes "1:00" and never "0:60".
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  if (s >= 100ull * 3600) {
    std::snprintf(buf, size, "?");
  } else if (s >= 3600) {
    std::snprintf(buf, size, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, size, "%llu:%02llu", s / 60, s % 60);
  }
}

}  // namespace

void ProgressMeter::Start(ProgressDirection direction, std::int64_t total, Clock::time_point now) {
  *this = ProgressMeter();
  direction_ = direction;
  started_ = now;
  total_ = total;
  Note(now);
}

void ProgressMeter::Bytes(std::uint64_t count, Clock::time_point now) {
  // Below the furthest point reached the bytes go a second time.
  const std::uint64_t end = position_ + count;
  // Only what lies past done_ is new. With done_ 4096, position_ 3072 and count 2048, end is 5120:
  // 1024 bytes are fresh and 1024 are resent.
  const std::uint64_t fresh = end > done_ ? end - std::max(done_, position_) : 0;
  done_ = std::max(done_, end);
  resent_ += count - fresh;
  moved_ += count;
  position_ = end;
  Note(now);
}

void ProgressMeter::Resend(std::uint32_t block) {
  ++resends_;
  // An upload goes on from the start of that block; a download only asks,
  // and counts nothing until the block is there.
  if (direction_ == ProgressDirection::kUpload && block > 0) {
    // Blocks count from 1, so block 3 starts at 2 * kBlockSize. The minimum keeps a resend from
    // moving the position forward, which would count bytes that never went.
    position_ =
        std::min<std::uint64_t>(position_, static_cast<std::uint64_t>(block - 1) * kBlockSize);
  }
}

void ProgressMeter::Note(Clock::time_point now) {
  if (sample_count_ > 0) {
    // Adding the size before taking 1 keeps the unsigned index from wrapping when next_sample_ is
    // 0: (0 + 24 - 1) % 24 is 23.
    const Sample& newest = samples_[(next_sample_ + samples_.size() - 1) % samples_.size()];
    // Skipping loses no bytes: moved_ is a running total, so the next stored sample includes them.
    if (now - newest.at < kSampleEvery) return;
  }
  samples_[next_sample_] = {now, moved_};
  next_sample_ = (next_sample_ + 1) % samples_.size();
  if (sample_count_ < samples_.size()) ++sample_count_;
}

double ProgressMeter::Rate(Clock::time_point now) const {
  // The oldest sample inside the window, else the newest before it.
  const Sample* from = nullptr;
  // Goes from oldest to newest. If every sample is older than the window, as in a stall, from ends
  // on the newest, and the rate sinks as the time since then grows.
  for (std::size_t i = 0; i < sample_count_; ++i) {
    const Sample& s =
        samples_[(next_sample_ + samples_.size() - sample_count_ + i) % samples_.size()];
    from = &s;
    if (now - s.at <= kRateWindow) break;
  }
  if (from == nullptr) return 0.0;
  const double seconds = std::chrono::duration<double>(now - from->at).count();
  // Too short a span would divide by zero or give a wildly high rate.
  if (seconds < 0.001) return 0.0;
  return static_cast<double>(moved_ - from->moved) / seconds;
}

void ProgressMeter::AppendResent(std::string* line) const {
  if (resent_ == 0) return;
  char resent[32];
  FormatBytes(resent, sizeof resent, static_cast<double>(resent_));
  *line += ", ";
  *line += resent;
  *line += " resent";
}

std::string ProgressMeter::Text(Clock::time_point now) const {
  const double rate = Rate(now);
  char done[32], size[32], speed[32];
  FormatBytes(done, sizeof done, static_cast<double>(done_));
  FormatBytes(speed, sizeof speed, rate);
  char text[256];
  const char* name = direction_ == ProgressDirection::kUpload ? "upload" : "download";
  const unsigned resends = resends_;
  const char* resend_word = resends == 1 ? "resend" : "resends";
  if (total_ >= 0) {
    const auto total = static_cast<std::uint64_t>(total_);
    FormatBytes(size, sizeof size, static_cast<double>(total));
    const std::uint64_t shown = std::min(done_, total);
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(shown * 100 / total);
    char left[32] = "?";
    if (shown == total) {
      FormatDuration(left, sizeof left, 0.0);
    } else if (rate > 0.0) {
      FormatDuration(left, sizeof left, static_cast<double>(total - shown) / rate);
    }
    std::snprintf(text, sizeof text, "%s %s of %s (%u%%), %s left, %s/s, %u %s", name, done, size,
                  percent, left, speed, resends, resend_word);
  } else {
    std::snprintf(text, sizeof text, "%s %s, %s/s, %u %s", name, done, speed, resends, resend_word);
  }
  std::string line = text;
  AppendResent(&line);
  return line;
}

std::string ProgressMeter::Summary(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - started_).count();
  char done[32], took[32], speed[32];
  FormatBytes(done, sizeof done, static_cast<double>(done_));
  FormatDuration(took, sizeof took, seconds);
  FormatBytes(speed, sizeof speed, seconds > 0.001 ? static_cast<double>(done_) / seconds : 0.0);
  std::string line = direction_ == ProgressDirection::kUpload ? "upload " : "download ";
  line += done;
  line += " in ";
  line += took;
  line += ", ";
  line += speed;
  line += "/s, ";
  line += std::to_string(resends_);
  line += resends_ == 1 ? " resend" : " resends";
  AppendResent(&line);
  return line;
}

std::string FitToWidth(const std::string& text, int columns) {
  // The last column stays free: a terminal that wraps at the edge would
  // otherwise move the cursor to a new line before the next redraw.
  if (columns <= 0) return text;
  const std::size_t room = static_cast<std::size_t>(columns - 1);
  std::string fitted = text;
  while (fitted.size() > room) {
    const std::size_t cut = fitted.rfind(", ");
    if (cut == std::string::npos) break;
    fitted.resize(cut);
  }
  if (fitted.size() > room) fitted.resize(room);
  return fitted;
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled, const char* verbose_command,
                           bool tell_resends)
    : out_(stream),
      draw_(enabled && IsTerminal(stream)),
      verbose_command_(verbose_command),
      tell_resends_(tell_resends && verbose_command != nullptr) {
  if (!draw_ && verbose_command_ == nullptr) return;
  observer_ = {&OnStart, &OnBytes, &OnResend, &OnEnd, this};
  SetProgressObserver(&observer_);
  installed_ = true;
}

ProgressLine::~ProgressLine() {
  // An object that installed nothing must leave alone an observer set elsewhere.
  if (installed_) SetProgressObserver(nullptr);
}

void ProgressLine::OnStart(void* self, ProgressDirection direction, std::int64_t total) {
  auto* p = static_cast<ProgressLine*>(self);
  const Clock::time_point now = Clock::now();
  p->meter_.Start(direction, total, now);
  p->last_draw_ = now;
  p->drawn_ = 0;
  if (p->verbose_command_ != nullptr) {
    if (p->note_ != nullptr) p->note_(p->note_arg_);
    const char* name = direction == ProgressDirection::kUpload ? "upload" : "download";
    if (total >= 0) {
      std::fprintf(p->out_, "plinkard: %s: %s begins (%lld bytes)\n", p->verbose_command_, name,
                   static_cast<long long>(total));
    } else {
      std::fprintf(p->out_, "plinkard: %s: %s begins\n", p->verbose_command_, name);
    }
  }
  p->Draw(true);
}

void ProgressLine::OnBytes(void* self, std::uint64_t count) {
  auto* p = static_cast<ProgressLine*>(self);
  p->meter_.Bytes(count, Clock::now());
  p->Draw(false);
}

void ProgressLine::OnResend(void* self, std::uint32_t block) {
  auto* p = static_cast<ProgressLine*>(self);
  p->meter_.Resend(block);
  if (p->tell_resends_) {
    // Off the progress line's line, which the redraw below puts back.
    if (p->drawn_ != 0) std::fprintf(p->out_, "\r%*s\r", static_cast<int>(p->drawn_), "");
    p->drawn_ = 0;
    std::fprintf(p->out_, "plinkard: %s: block %u asked for again\n", p->verbose_command_,
                 static_cast<unsigned>(block));
  }
  p->Draw(true);
}

void ProgressLine::OnEnd(void* self) {
  auto* p = static_cast<ProgressLine*>(self);
  if (!p->draw_) {
  } else if (!p->meter_.Moved()) {
    // Nothing moved (no data, a refusal): the line goes away again.
    std::fprintf(p->out_, "\r%*s\r", static_cast<int>(p->drawn_), "");
  } else {
    p->DrawText(p->meter_.Summary(Clock::now()));
    std::fputc('\n', p->out_);
  }
  if (p->verbose_command_ != nullptr) {
    const ProgressMeter& m = p->meter_;
    const bool upload = m.Direction() == ProgressDirection::kUpload;
    std::fprintf(p->out_, "plinkard: %s: %s ends: %llu bytes, %u %s", p->verbose_command_,
                 upload ? "upload" : "download", static_cast<unsigned long long>(m.Done()),
                 static_cast<unsigned>(m.Resends()), m.Resends() == 1 ? "resend" : "resends");
    if (upload) {
      std::fprintf(p->out_, ", %llu bytes sent again", static_cast<unsigned long long>(m.Resent()));
    }
    std::fputc('\n', p->out_);
  }
  std::fflush(p->out_);
  p->drawn_ = 0;
}

void ProgressLine::Draw(bool force) {
  if (!draw_) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  DrawText(meter_.Text(now));
}

void ProgressLine::DrawText(const std::string& full) {
  // The width is asked at every redraw, so a window made narrower or wider
  // meanwhile is followed at the next one.
  const std::string text = FitToWidth(full, TerminalColumns(out_));
  // Blanks over what a longer earlier text left on the line.
  const int pad = drawn_ > text.size() ? static_cast<int>(drawn_ - text.size()) : 0;
  std::fprintf(out_, "\r%s%*s", text.c_str(), pad, "");
  std::fflush(out_);
  drawn_ = text.size();
}

}  // namespace plk::cli
