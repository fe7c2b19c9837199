// The server's folders under its root directory:
//   inbox/USER/    uploads, each stored whole under its request's stamp
//   outbox/USER/   files waiting to be fetched: NAME, or QUALIFIER/NAME
//   sent/USER/     fetched files, moved here once the client confirmed them
//   tmp/           uploads on their way in, invisible to the inbox
// Every name that comes from a client is one plain name (IsPlainName) and
// is opened relative to its folder without following symbolic links, so a
// request can never reach outside the user's folders.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace plk::server {

// Non-empty, at most 255 bytes, no "/", "\", control character or DEL,
// and no leading "." (so neither "." nor ".." nor a hidden file).
bool IsPlainName(std::string_view name);

// Where the search for a free name under a base starts in a folder: the
// suffix after the last one taken there. Only a hint, shared by the
// connections of one server: the no-replace rename decides, so another
// server on the same folder, or a consumer that takes files away, costs
// at most a few more look-ups.
class NameHints {
 public:
  // -1: none.
  long long Get(int dir, const std::string& base);
  void Put(int dir, const std::string& base, long long next);

 private:
  static constexpr std::size_t kMax = 4096;
  static std::string Key(int dir, const std::string& base);
  std::mutex mutex_;
  std::unordered_map<std::string, long long> next_;
};

// Flushes of a folder's entries to disk, shared: one flush that starts
// after a caller's change holds that change, so callers that come while a
// flush is under way all wait for the next one, which serves them all.
class FolderFlushes {
 public:
  // Flushes the folder dir's entries (which the caller's change is among):
  // false with errno set when the flush failed.
  bool Flush(const std::string& key, int dir);

 private:
  struct Folder {
    std::uint64_t asked = 0, done = 0;
    bool running = false;
    int error = 0;
  };
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::unordered_map<std::string, Folder> folders_;
};

class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Makes the folders (mode 0700) where missing, for every user too.
  bool Open(const std::string& root, const std::vector<std::string>& users, std::string* error);

  enum Area { kInbox, kOutbox, kSent, kTmp, kAreaCount };
  // A new descriptor of AREA/USER, or -1 (errno set).
  int OpenUserDir(Area area, const std::string& user) const;
  int AreaDir(Area area) const { return dirs_[area].Get(); }
  // The bytes an unprivileged writer may still put on the file system of
  // tmp/ (uploads are written there), or UINT64_MAX when it cannot be told.
  std::uint64_t FreeForUploads() const;
  NameHints* Hints() const { return &hints_; }
  FolderFlushes* Flushes() const { return &flushes_; }

  // Removes the uploads' temporary files (NAME.part) of tmp/ that no
  // running server owns: a server holds a lock on each of its own for as
  // long as it writes it, so a file without one was left by a server that
  // was killed. Each file removed, or that could not be removed (error
  // set), is told to report.
  struct Swept {
    std::string name;
    std::uint64_t size;
    int error;  // 0: removed
  };
  std::vector<Swept> SweepTmp() const;

  // The download requests that name a regular file of outbox/USER: "NAME"
  // for a file of its own, "NAME;QUAL" for one in its folder QUAL. false
  // when the folder cannot be read or holds more than max entries, so that
  // a poll never lists a huge outbox.
  bool OutboxRequests(const std::string& user, std::size_t max,
                      std::vector<std::string>* requests) const;
  // The same, kept from one call to the next while the folders stay as they
  // were: a poll of an idle server does not read the whole outbox again.
  // nullptr where OutboxRequests is false.
  using Requests = std::shared_ptr<const std::vector<std::string>>;
  Requests CachedOutboxRequests(const std::string& user, std::size_t max) const;
  // Whether outbox/USER/[qualifier/]name is a regular file: a look-up far
  // cheaper than the listing when the request names a file.
  bool InOutbox(const std::string& user, const std::string& qualifier,
                const std::string& name) const;

 private:
  platform::FileDescriptor dirs_[kAreaCount];
  mutable NameHints hints_;
  mutable FolderFlushes flushes_;
  // A listing is kept with the modification times of outbox/USER and of
  // each of its folders, and used while they are unchanged.
  struct Listing {
    Requests requests;                                       // kept: null while none is
    std::vector<std::pair<std::string, long long>> folders;  // "" first
    Requests last;                                           // the last listing's, kept or not
    std::uint64_t asked = 0, done = 0;
    bool running = false;
  };
  // Lists outbox/USER now: the requests (null as OutboxRequests false), the
  // folders' times, and whether the listing may be kept.
  Requests ListNow(const std::string& user, std::size_t max,
                   std::vector<std::pair<std::string, long long>>* folders, bool* settled) const;
  mutable std::mutex listings_mutex_;
  mutable std::condition_variable listed_;
  mutable std::unordered_map<std::string, Listing> listings_;
};

// Moves from_dir/from_name to to_dir under base, or base-1, base-2, ... when
// that name is taken: an existing file is never replaced. The cost grows
// with the logarithm of the names taken, not with their number (hints, when
// given, make it about constant). The name used in *stored. false with
// errno set, never for want of a free name.
bool MoveUnderFreeName(int from_dir, const char* from_name, int to_dir, const std::string& base,
                       std::string* stored, NameHints* hints = nullptr);

// An upload on its way in: a temporary file in tmp/ that becomes a file of
// inbox/USER/ only through Commit. Whatever was not committed is removed
// when the object goes, so a client that vanishes leaves nothing behind;
// the file is locked while the upload owns it, so what a killed server
// left is told from what a running one writes (Mailbox::SweepTmp).
class Upload {
 public:
  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  bool Begin(const Mailbox& mailbox, const std::string& user, std::string* error);
  bool Write(std::uint64_t offset, const unsigned char* data, std::size_t n);
  // Cuts the file to size, flushes it to disk and moves it into the user's
  // inbox under stamp (MoveUnderFreeName). The stored name in *name.
  bool Commit(std::uint64_t size, const std::string& stamp, std::string* name, std::string* error);

 private:
  void Discard();

  const Mailbox* mailbox_ = nullptr;
  std::string user_;
  std::string temp_name_;
  platform::FileDescriptor fd_;
};

// A file of the outbox being sent.
class Download {
 public:
  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  enum class Found { kYes, kNo, kClaimed, kFailed };
  // Looks for outbox/USER/[qualifier/]name: a regular file only. The file
  // is claimed for this download until the object goes: kClaimed while
  // another download (of any server on the folder) holds it. The claim is
  // a lock on the open file, so it ends with the download however that
  // ends, also when the server is killed.
  Found Open(const Mailbox& mailbox, const std::string& user, const std::string& qualifier,
             const std::string& name);

  std::uint64_t Size() const { return snapshot_.size; }
  // Reads block bytes at offset: the count, or -1.
  long Read(std::uint64_t offset, unsigned char* data, std::size_t n) const;

  // A writer that does not put its file in by rename may still be writing
  // it: the file is offered only once its size, modification time and
  // change time have stayed as they are for settle_ms. Waits for the rest
  // of that time where the last change is more recent (never longer, even
  // when the clock has been set back), and ends early when stop_fd becomes
  // readable.
  enum class Settled { kStable, kChanging, kStopped };
  Settled Settle(int settle_ms, int stop_fd);
  // Whether the file is still the one whose size and times were taken
  // when it was offered: the bytes sent are then that snapshot's.
  bool Unchanged() const;
  // Whether some process holds the file open for writing: kHeld while one
  // does, kUnknown where the server may not ask (a file neither its own nor
  // askable without CAP_LEASE, or a file system without leases).
  enum class Writer { kNone, kHeld, kUnknown };
  Writer WriterHolds() const;

  // After the client's confirmation: moves the file to sent/USER/[qualifier/]
  // (MoveUnderFreeName), provided the outbox still holds the very file that
  // was sent, unchanged, and no writer holds it open. The name is first
  // moved aside to a hidden name of this download's own, so that a file
  // put in under the same name meanwhile is never the one moved. The new
  // place relative to the root in *where.
  bool MarkSent(std::string* where, std::string* error);

 private:
  struct Snapshot {
    std::uint64_t device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Snapshot&) const = default;
  };
  bool Take(Snapshot* snapshot) const;

  const Mailbox* mailbox_ = nullptr;
  std::string user_, qualifier_, name_;
  platform::FileDescriptor dir_;
  platform::FileDescriptor fd_;
  Snapshot snapshot_;
};

}  // namespace plk::server
