// The output of packing and merging: the bytes of every item (an entry of a
// package, a file of a merged bundle) are gathered in the data buffer, which
// is written whenever it is full and at the end, so that a small file costs
// no write of its own. What a caller sees stays what one write per piece
// gives: an item's log line goes out once all of its data is in the output,
// and after a failed write the first byte not written tells in which item,
// and in which part of it, the output failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "package/format.h"
#include "platform/files.h"
#include "status/messages.h"

namespace plk::package {

class GatheredOutput {
 public:
  // Where the first byte that could not be written lies, and why.
  struct Failure {
    const char* path = "";   // the item's, as BeginItem was given it
    bool in_header = false;  // before the item's data: its header or extra records
    int error = 0;           // the errno number of the failed write
  };

  // Writes to fd through buffer; each item's log line is size_line with the
  // item's path and the size given to EndData.
  GatheredOutput(int fd, std::span<char> buffer, Msg size_line);
  GatheredOutput(const GatheredOutput&) = delete;
  GatheredOutput& operator=(const GatheredOutput&) = delete;

  // Each item: BeginItem, any Append (its header), BeginData, any Room and
  // Commit (its data), EndData, any Append (its trailer). Every call that
  // may write returns false (Room an empty span) once a write has failed;
  // failure() then tells where.
  bool BeginItem(const char* path);  // path: at most 127 characters
  bool Append(const void* bytes, std::size_t size);
  void BeginData();
  // Free room at the end of the buffer, never empty while nothing failed:
  // the data is read straight into it, then Commit takes what was read.
  std::span<char> Room();
  void Commit(std::size_t size);
  // The item's data is complete; logged_size goes into its log line.
  void EndData(std::int64_t logged_size);

  // Writes what is gathered. After a failed write the bytes before the
  // failure are in the output and nothing else is ever written.
  bool Flush();

  // How a copy by the system ended.
  enum class CopyStatus { kDone, kUnsupported, kReadFailed, kWriteFailed };

  // Writes what is gathered, then has the system copy the rest of the
  // item's data from a regular file of `size` bytes (see GatherAll for its
  // end), adding to *copied. kUnsupported where it cannot, or would be
  // slower (the input's pages lie askew of the output's): the copy then
  // goes on through the buffer from where it stands.
  CopyStatus CopyFrom(int from, std::int64_t size, std::int64_t* copied);

  bool failed() const { return failed_; }
  const Failure& failure() const { return failure_; }

 private:
  static constexpr std::uint64_t kNotYet = UINT64_MAX;

  // An item that has bytes in the buffer or a log line still to write;
  // offsets count from the start of the output.
  struct Item {
    char path[kEntryPathMax + 1];
    std::uint64_t start;
    std::uint64_t data_start;  // kNotYet before BeginData
    std::uint64_t data_end;    // kNotYet before EndData
    std::int64_t logged_size;
    bool logged;
  };

  // With fewer entries than fit the buffer the table fills first; then it
  // is written all the same, so an output of empty files costs a write per
  // kMaxItems of them.
  static constexpr std::size_t kMaxItems = 32;

  std::uint64_t Offset() const { return flushed_ + fill_; }
  // A write failed with error: how far the output got, the log lines up to
  // there, and the failure.
  void Fail(int error);
  // Writes the log lines of the items whose data ends within the first
  // `written` bytes of the output.
  void LogWritten(std::uint64_t written);

  int fd_;
  std::span<char> buffer_;
  Msg size_line_;
  std::size_t fill_ = 0;       // bytes gathered in the buffer
  std::uint64_t flushed_ = 0;  // bytes written before them
  bool failed_ = false;
  Item items_[kMaxItems];
  std::size_t count_ = 0;
  Failure failure_;
};

// How a copy into a gathered output ended.
enum class GatherStatus { kDone, kReadFailed, kWriteFailed };

// Copies the data of an open input into out until the input ends, adding
// each piece to *copied. A regular file ends at the first read that brings
// less than asked once the size it had when status was taken has been read;
// anything else (a pipe, a device, a file whose status is unknown: status
// null) ends only at a read that brings nothing. A regular file of at least
// a buffer's size is copied by the system where it can, file to file, as
// cat does: its bytes do not pass through the buffer. On kReadFailed
// LastErrno tells why, on kWriteFailed out.failure().
GatherStatus GatherAll(int from, const platform::OpenFileStatus* status, GatheredOutput& out,
                       std::int64_t* copied);

}  // namespace plk::package
