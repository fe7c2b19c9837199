// Drawing the progress line.
#include "plinkard/progress_line.h"

#include <cstring>

#include "plinkard/terminal.h"

namespace plk::cli {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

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
    std::snprintf(buf, size, bytes < 100.0 ? "%.2f %s" : "%.1f %s", bytes, kUnits[unit]);
  }
}

// "upload 4.56 MiB, 1.20 MiB/s, 0 resends".
void FormatLine(char* buf, std::size_t size, ProgressDirection direction, std::uint64_t bytes,
                double seconds, std::uint32_t resends) {
  char moved[32], rate[32];
  FormatBytes(moved, sizeof moved, static_cast<double>(bytes));
  FormatBytes(rate, sizeof rate, seconds > 0.001 ? static_cast<double>(bytes) / seconds : 0.0);
  std::snprintf(buf, size, "%s %s, %s/s, %u %s",
                direction == ProgressDirection::kUpload ? "upload" : "download", moved, rate,
                static_cast<unsigned>(resends), resends == 1 ? "resend" : "resends");
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* stream, bool enabled) : out_(stream) {
  if (!enabled || !IsTerminal(stream)) return;
  observer_ = {&OnStart, &OnBytes, &OnResend, &OnEnd, this};
  SetProgressObserver(&observer_);
  installed_ = true;
}

ProgressLine::~ProgressLine() {
  if (installed_) SetProgressObserver(nullptr);
}

void ProgressLine::OnStart(void* self, ProgressDirection direction) {
  auto* p = static_cast<ProgressLine*>(self);
  p->direction_ = direction;
  p->start_ = Clock::now();
  p->last_draw_ = p->start_;
  p->bytes_ = 0;
  p->resends_ = 0;
  p->drawn_ = 0;
  p->Draw(true);
}

void ProgressLine::OnBytes(void* self, std::uint64_t count) {
  auto* p = static_cast<ProgressLine*>(self);
  p->bytes_ += count;
  p->Draw(false);
}

void ProgressLine::OnResend(void* self, std::uint32_t) {
  auto* p = static_cast<ProgressLine*>(self);
  ++p->resends_;
  p->Draw(true);
}

void ProgressLine::OnEnd(void* self) {
  auto* p = static_cast<ProgressLine*>(self);
  if (p->bytes_ == 0 && p->resends_ == 0) {
    // Nothing moved (no data, a refusal): the line goes away again.
    std::fprintf(p->out_, "\r%*s\r", static_cast<int>(p->drawn_), "");
  } else {
    p->Draw(true);
    std::fputc('\n', p->out_);
  }
  std::fflush(p->out_);
  p->drawn_ = 0;
}

void ProgressLine::Draw(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  char text[128];
  FormatLine(text, sizeof text, direction_, bytes_,
             std::chrono::duration<double>(now - start_).count(), resends_);
  const std::size_t length = std::strlen(text);
  // Blanks over what a longer earlier text left on the line.
  const int pad = drawn_ > length ? static_cast<int>(drawn_ - length) : 0;
  std::fprintf(out_, "\r%s%*s", text, pad, "");
  std::fflush(out_);
  drawn_ = length;
}

}  // namespace plk::cli
