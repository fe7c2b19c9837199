// Reading a package entry by entry, as unpacking and the listing of the
// command-line host both do: the bytes stream through the caller's buffer,
// headers are checked, and each entry's data runs until its trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "package/format.h"

namespace plk::package {

// buffer[pos, pos + avail) holds the bytes not yet dealt with. Entries that
// lie whole in the buffer are taken one after the other where they are; only
// when the bytes at hand cannot finish a header or an entry are the few left
// over (fewer than 140, or the 19 that may begin a trailer) moved to the
// start and the rest of the buffer filled by the next read. So a package cut
// inside an entry yields all of its data but those bytes, however the reads
// fell.
class EntryReader {
 public:
  enum class Event {
    kHeader,      // Header() holds a valid header, Key() its key
    kName,        // Name() is the EntryName as a plain file name
    kData,        // Piece() is the next non-empty run of the entry's data
    kEntryEnd,    // the trailer carries the entry's key
    kEnd,         // the package ends right after a trailer (or is empty)
    kReadFailed,  // a read of the package failed (LastErrno tells why)
    kCutHeader,   // the package ends inside a header
    kBadHeader,   // 140 bytes that are not a valid header
    kBadName,     // an EntryName that could leave the target directory
    kCutData,     // the package ends inside an entry's data
    kBadTrailer,  // a trailer without the entry's key
  };

  // Reads from fd through buffer, which must hold a header and a trailer.
  // The bytes of a piece stay in buffer until the next call of Next.
  EntryReader(int fd, std::span<char> buffer);
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Each entry yields kHeader, kName, any kData, kEntryEnd; the package
  // ends with kEnd or with one of the failures, after which the reader is
  // not called again.
  Event Next();

  const char* Header() const { return header_; }
  const char* Key() const { return header_ + kFields[kPackageKey].offset; }
  const char* Name() const { return name_; }
  std::span<const char> Piece() const { return piece_; }
  // The package offset of the current entry's header, and of the first
  // byte not yet taken.
  std::uint64_t EntryOffset() const { return entry_offset_; }
  std::uint64_t Offset() const { return offset_; }

 private:
  enum class State { kHeader, kName, kData, kTrailer };

  bool Refill();
  void Take(std::size_t n);
  Event Data();

  int fd_;
  std::span<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t avail_ = 0;
  bool at_end_ = false;  // a read brought no more bytes
  State state_ = State::kHeader;
  char header_[kHeaderSize] = {};
  char name_[kEntryNameSize + 1] = {};
  std::span<const char> piece_;
  std::uint64_t entry_offset_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace plk::package
