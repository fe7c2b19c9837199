// The info listing that unpacking writes. Its lines are gathered in a
// buffer of their own and go out when it is full, before an entry's data is
// written and when unpacking ends: an entry costs one write of the listing
// instead of one per part of its line, and the listing on disk is never
// behind the data. After a failed write the listing is cut back to the
// lines of the files written whole, and a whole file whose line never
// reached the listing is removed, so what remains is what the listing names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/format.h"

namespace plk {

class Listing {
 public:
  Listing(int fd, const char* path) : fd_(fd), path_(path) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  const char* path() const { return path_; }

  // Adds one part of a line, which goes out in one piece: the header data
  // that begins it, or the path and CR LF that complete it (completes).
  // false, with the write-error text, when the write that makes room fails.
  bool Add(const char* bytes, std::size_t size, bool completes);

  // The line last completed names a file written whole.
  void MarkWhole();

  // Writes what is gathered: true, or false with the write-error text.
  bool Flush();

  // After a failed write, to the listing or elsewhere: writes what is
  // gathered if the listing has not failed yet (no text), removes each whole
  // file whose line did not reach the listing, and returns the length to
  // cut the listing to, the end of the last such line that did; 0 when it
  // names no file.
  std::int64_t CutToWholeFiles();

 private:
  static constexpr std::size_t kBufferSize = 4096;
  // Every line but the first one gathered brings its 128 characters of
  // header data with it.
  static constexpr std::size_t kMaxWholeLines = kBufferSize / (package::kHeaderDataSize + 2) + 1;

  // A line of a whole file, gathered but not written.
  struct WholeLine {
    std::size_t path_at;  // where its path begins in the buffer
    std::int64_t end;     // its end in the listing
  };

  bool Write();  // Flush without a text

  int fd_;
  const char* path_;
  char buffer_[kBufferSize];
  std::size_t fill_ = 0;
  std::int64_t flushed_ = 0;      // bytes written before the buffer's
  std::int64_t whole_ = 0;        // the end of the last line of a whole file
  std::int64_t whole_out_ = 0;    // the same among the lines written
  std::size_t last_path_at_ = 0;  // where the path of the line last completed begins
  WholeLine whole_lines_[kMaxWholeLines];
  std::size_t whole_count_ = 0;
  bool failed_ = false;
  std::int64_t reached_ = 0;  // after a failed write: how far the listing got
  int error_ = 0;
};

}  // namespace plk
