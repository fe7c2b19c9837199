#include "package/gathered_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "package/io.h"
#include "platform/errors.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/status.h"
#include "status/text.h"

// The rows a size line is written with take the item's path and its size.
static_assert(plk::MessageTakes<plk::Msg::kPackFileSize, const char*, long long>() &&
              plk::MessageTakes<plk::Msg::kMergeFileSize, const char*, long long>());

namespace plk::package {

GatheredOutput::GatheredOutput(int fd, std::span<char> buffer, Msg size_line)
    : fd_(fd), buffer_(buffer), size_line_(size_line) {}

bool GatheredOutput::BeginItem(const char* path) {
  if (failed_) return false;
  if (count_ == kMaxItems && !Flush()) return false;
  Item& item = items_[count_++];
  CopyText(item.path, path);
  item.start = Offset();
  item.data_start = kNotYet;
  item.data_end = kNotYet;
  item.logged_size = 0;
  item.logged = false;
  return true;
}

bool GatheredOutput::Append(const void* bytes, std::size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const std::span<char> room = Room();
    if (room.empty()) return false;
    const std::size_t n = std::min(room.size(), size);
    std::memcpy(room.data(), p, n);
    Commit(n);
    p += n;
    size -= n;
  }
  return !failed_;
}

void GatheredOutput::BeginData() {
  if (count_ > 0) items_[count_ - 1].data_start = Offset();
}

std::span<char> GatheredOutput::Room() {
  if (failed_) return {};
  if (fill_ == buffer_.size() && !Flush()) return {};
  return buffer_.subspan(fill_);
}

void GatheredOutput::Commit(std::size_t size) { fill_ += std::min(size, buffer_.size() - fill_); }

void GatheredOutput::EndData(std::int64_t logged_size) {
  if (count_ == 0) return;
  Item& item = items_[count_ - 1];
  item.data_end = Offset();
  item.logged_size = logged_size;
  LogWritten(flushed_);
}

bool GatheredOutput::Flush() {
  if (failed_) return false;
  if (fill_ > 0) {
    if (!WriteAll(fd_, buffer_.data(), fill_)) {
      Fail(platform::LastErrno());
      return false;
    }
    flushed_ += fill_;
    fill_ = 0;
  }
  LogWritten(flushed_);
  // Everything is out and logged but the last item, which may go on.
  if (count_ > 1) {
    items_[0] = items_[count_ - 1];
    count_ = 1;
  }
  return true;
}

void GatheredOutput::Fail(int error) {
  failed_ = true;
  // A full disk takes what fits of a write; the output's position tells how
  // much that was. Without a position nothing of this write counts.
  std::uint64_t written = flushed_;
  const std::int64_t position = platform::FilePosition(fd_);
  if (position >= 0 && static_cast<std::uint64_t>(position) > flushed_ &&
      static_cast<std::uint64_t>(position) <= Offset()) {
    written = static_cast<std::uint64_t>(position);
  }
  LogWritten(written);
  // The last item to begin at or before that byte: an empty item's data
  // took no write, so the failure is its successor's.
  std::size_t i = count_;
  while (i > 1 && items_[i - 1].start > written) --i;
  if (i > 0) {
    const Item& item = items_[i - 1];
    failure_ = {item.path, written < item.data_start, error};
  } else {
    failure_ = {"", true, error};
  }
  platform::SetLastErrno(error);
}

GatheredOutput::CopyStatus GatheredOutput::CopyFrom(int from, std::int64_t size,
                                                    std::int64_t* copied) {
  // The system copies at its speed only from whole pages into whole pages,
  // slower than reading and writing when the two lie askew, as an entry's
  // data lies behind its header. Where they lie alike, the bytes up to the
  // next page boundary go through the buffer.
  constexpr std::uint64_t kPage = 4096;
  if ((Offset() - static_cast<std::uint64_t>(*copied)) % kPage != 0) {
    return CopyStatus::kUnsupported;
  }
  std::size_t head = static_cast<std::size_t>((kPage - Offset() % kPage) % kPage);
  while (head > 0) {
    const std::span<char> room = Room();
    if (room.empty()) return CopyStatus::kWriteFailed;
    const std::size_t asked = std::min(room.size(), head);
    const std::int64_t n = platform::ReadFile(from, room.data(), asked);
    if (n < 0) return CopyStatus::kReadFailed;
    Commit(static_cast<std::size_t>(n));
    *copied += n;
    // Less than asked from a file of at least a buffer's size: it shrank,
    // and the reads through the buffer find its end.
    if (static_cast<std::size_t>(n) < asked) return CopyStatus::kUnsupported;
    head -= asked;
  }
  if (!Flush()) return CopyStatus::kWriteFailed;
  for (;;) {
    // One byte more than the size still holds: a copy that brings less is
    // at the end, as a read that brings less than asked.
    const std::int64_t left = size > *copied ? size - *copied : 0;
    const std::size_t want = static_cast<std::size_t>(left) + 1;
    const std::int64_t n = platform::CopyRange(from, fd_, want);
    if (n == platform::kCopyWriteFailed) {
      Fail(platform::LastErrno());
      return CopyStatus::kWriteFailed;
    }
    if (n < 0) {
      return platform::LastErrno() == ENOSYS ? CopyStatus::kUnsupported : CopyStatus::kReadFailed;
    }
    if (n == 0) return CopyStatus::kDone;
    *copied += n;
    flushed_ += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want && *copied >= size) return CopyStatus::kDone;
  }
}

void GatheredOutput::LogWritten(std::uint64_t written) {
  for (std::size_t i = 0; i < count_; ++i) {
    Item& item = items_[i];
    if (item.logged || item.data_end == kNotYet || item.data_end > written) continue;
    item.logged = true;
    SetMessageTextDynamic(size_line_, item.path, static_cast<long long>(item.logged_size));
    WriteLog(g_state.MessageText);
  }
}

GatherStatus GatherAll(int from, const platform::OpenFileStatus* status, GatheredOutput& out,
                       std::int64_t* copied) {
  const bool sized = status != nullptr && status->regular_file;
  if (sized && status->size >= static_cast<std::int64_t>(kDataBufferSize)) {
    switch (out.CopyFrom(from, status->size, copied)) {
      case GatheredOutput::CopyStatus::kDone:
        return GatherStatus::kDone;
      case GatheredOutput::CopyStatus::kReadFailed:
        return GatherStatus::kReadFailed;
      case GatheredOutput::CopyStatus::kWriteFailed:
        return GatherStatus::kWriteFailed;
      case GatheredOutput::CopyStatus::kUnsupported:
        break;
    }
  }
  for (;;) {
    const std::span<char> room = out.Room();
    if (room.empty()) return GatherStatus::kWriteFailed;
    const std::int64_t n = platform::ReadFile(from, room.data(), room.size());
    if (n < 0) return GatherStatus::kReadFailed;
    if (n == 0) return GatherStatus::kDone;
    out.Commit(static_cast<std::size_t>(n));
    *copied += n;
    // No read more to find the end: a regular file that brings less than
    // asked is at its end, unless it still holds bytes of the size it had
    // (a read cut short some other way).
    if (sized && static_cast<std::size_t>(n) < room.size() && *copied >= status->size) {
      return GatherStatus::kDone;
    }
  }
}

}  // namespace plk::package
