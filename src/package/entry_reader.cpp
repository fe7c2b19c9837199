/*
 * Turns the bytes of a package into events, one for each call of Next. state_ says which record
 * comes next; Take moves pos_, avail_ and offset_ in step, and Refill alone reads the descriptor.
 * Data hands out what lies before the next trailer opening, extra records included, and the key
 * kept in header_ then decides whether that trailer is the entry's own.
 */
#include "package/entry_reader.h"

#include <cassert>
#include <cstring>

#include "package/io.h"
#include "package/package.h"

namespace plk::package {

EntryReader::EntryReader(int fd, std::span<char> buffer) : fd_(fd), buffer_(buffer) {
  assert(buffer.size() >= kHeaderSize + kTrailerSize);
}

bool EntryReader::Refill() {
  char* const buf = buffer_.data();
  // Both callers hold fewer bytes than the buffer takes, so the read below never asks for zero
  // bytes and a count of 0 means the end, not a full buffer.
  std::memmove(buf, buf + pos_, avail_);
  pos_ = 0;
  const std::int64_t n = ReadFull(fd_, buf + avail_, buffer_.size() - avail_);
  if (n < 0) return false;
  if (n == 0) at_end_ = true;
  avail_ += static_cast<std::size_t>(n);
  return true;
}

void EntryReader::Take(std::size_t n) {
  pos_ += n;
  avail_ -= n;
  offset_ += n;
}

EntryReader::Event EntryReader::Next() {
  switch (state_) {
    case State::kHeader:
      while (avail_ < kHeaderSize && !at_end_) {
        if (!Refill()) return Event::kReadFailed;
      }
      if (avail_ == 0) return Event::kEnd;
      // Set before the checks, so that a cut or bad header is reported at its own offset.
      entry_offset_ = offset_;
      if (avail_ < kHeaderSize) return Event::kCutHeader;
      if (!IsValidHeader(buffer_.data() + pos_)) return Event::kBadHeader;
      // Copied out because Refill moves the buffer while Key is still needed at the trailer.
      std::memcpy(header_, buffer_.data() + pos_, kHeaderSize);
      Take(kHeaderSize);
      state_ = State::kName;
      return Event::kHeader;
    case State::kName:
      std::memcpy(name_, header_ + kFields[kEntryName].offset, kEntryNameSize);
      name_[kEntryNameSize] = '\0';
      TrimTrailingBlanks(name_, kEntryNameSize);
      if (!MakePlainEntryName(name_)) return Event::kBadName;
      state_ = State::kData;
      return Event::kName;
    case State::kData:
      return Data();
    case State::kTrailer:
      // Data enters this state only with all 20 bytes at hand, so no refill is needed.
      if (!TrailerMatches(buffer_.data() + pos_, Key())) return Event::kBadTrailer;
      Take(kTrailerSize);
      state_ = State::kHeader;
      return Event::kEntryEnd;
  }
  return Event::kReadFailed;
}

EntryReader::Event EntryReader::Data() {
  for (;;) {
    const char* const stretch = buffer_.data() + pos_;
    // Of 500 bytes, 481 positions are searched: a trailer at the last, 480, ends exactly with the
    // buffer's bytes.
    const std::ptrdiff_t at =
        avail_ >= kTrailerSize ? FindTrailer(stretch, avail_ - kTrailerCarry) : -1;
    if (at >= 0) {
      // The data ends here either way; what comes before the trailer is the
      // entry's, also when the trailer turns out to be bad.
      state_ = State::kTrailer;
      if (at == 0) return Next();
      piece_ = {stretch, static_cast<std::size_t>(at)};
      Take(piece_.size());
      return Event::kData;
    }
    // The last 19 bytes may begin a trailer: they are searched again with
    // the next read.
    const std::size_t keep = avail_ < kTrailerCarry ? avail_ : kTrailerCarry;
    if (avail_ > keep) {
      piece_ = {stretch, avail_ - keep};
      Take(piece_.size());
      return Event::kData;
    }
    if (at_end_) return Event::kCutData;
    if (!Refill()) return Event::kReadFailed;
  }
}

}  // namespace plk::package
