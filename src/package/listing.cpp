#include "package/listing.h"

#include <cstring>

#include "package/io.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "status/messages.h"

namespace plk {

using package::kUnpackPathMax;
namespace pf = platform;

bool Listing::Add(const char* bytes, std::size_t size, bool completes) {
  if (size > kBufferSize) size = kBufferSize;
  if ((fill_ + size > kBufferSize || (completes && whole_count_ == kMaxWholeLines)) && !Flush()) {
    return false;
  }
  if (completes) last_path_at_ = fill_;
  std::memcpy(buffer_ + fill_, bytes, size);
  fill_ += size;
  return true;
}

void Listing::MarkWhole() {
  whole_ = flushed_ + static_cast<std::int64_t>(fill_);
  if (whole_ <= flushed_) {
    whole_out_ = whole_;
  } else if (whole_count_ < kMaxWholeLines) {
    whole_lines_[whole_count_++] = {last_path_at_, whole_};
  }
}

bool Listing::Flush() {
  if (Write()) return true;
  package::SetFileErrorText<Msg::kUnpackWriteFailed>(path_, error_);
  pf::SetLastErrno(error_);
  return false;
}

bool Listing::Write() {
  if (failed_) return false;
  if (fill_ == 0) return true;
  if (!package::WriteAll(fd_, buffer_, fill_)) {
    error_ = pf::LastErrno();
    failed_ = true;
    // A full disk takes what fits of a write; the position tells how much.
    // Without a position nothing of this write counts.
    reached_ = flushed_;
    const std::int64_t position = pf::FilePosition(fd_);
    if (position > flushed_ && position <= flushed_ + static_cast<std::int64_t>(fill_)) {
      reached_ = position;
    }
    return false;
  }
  flushed_ += static_cast<std::int64_t>(fill_);
  fill_ = 0;
  if (whole_count_ > 0) whole_out_ = whole_lines_[whole_count_ - 1].end;
  whole_count_ = 0;
  return true;
}

std::int64_t Listing::CutToWholeFiles() {
  if (!failed_ && Write()) return whole_;
  std::int64_t keep = whole_out_;
  for (std::size_t i = 0; i < whole_count_; ++i) {
    const WholeLine& line = whole_lines_[i];
    if (line.end <= reached_) {
      keep = line.end;
      continue;
    }
    // The line's path, without its CR LF, lies whole in the buffer: a part
    // of a line never straddles a write.
    const std::size_t path_end = static_cast<std::size_t>(line.end - flushed_) - 2;
    std::size_t length = path_end - line.path_at;
    if (length > kUnpackPathMax) length = kUnpackPathMax;
    char path[kUnpackPathMax + 1];
    std::memcpy(path, buffer_ + line.path_at, length);
    path[length] = '\0';
    pf::RemoveFile(path);
  }
  return keep;
}

}  // namespace plk
