// Unpacking: a package split back into files under names that are free in up
// to three directories, and the info listing that names each file written.
// The package carries no lengths; each file's data runs until its trailer,
// searched for as the bytes stream through one fixed buffer.
//
// Each entry is written under a temporary name of its own beside its target
// and takes its unique name only when it is whole, by a rename that never
// replaces anything; its listing line follows. The entries are flushed a
// batch at a time, not one by one: a batch is written, then each of its
// files flushed, then each put in place and listed. So no file under a
// final name is ever partial, not even after a power cut, and the package
// costs one flush per file without waiting on each in turn. A failure keeps
// the entries before it in place and listed, and the failed entry's data
// under its temporary name, which the listing's last line names.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "package/entry_reader.h"
#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {

using namespace package;
namespace pf = platform;

namespace {

static_assert(kDataBufferSize >= kHeaderSize + kTrailerSize);

// A counter of the process's temporary entry names: with the process id it
// makes each one that no other process or entry takes.
std::atomic<unsigned long> g_entry_sequence{0};

// A name whose create fails although it is free is not worth many more
// tries.
constexpr int kEntryTempTries = 100;

}  // namespace

int EntryTemp::Create(const char* folder) {
  Remove();
  int error = EEXIST;
  for (int i = 0; i < kEntryTempTries && error == EEXIST; ++i) {
    char path[kEntryTempPathMax + 1];
    const std::size_t length =
        FormatText(path, "%s%c.%lu-%lu.entry", folder, pf::kPathSeparator, pf::CurrentProcessId(),
                   g_entry_sequence.fetch_add(1) + 1);
    if (length > kEntryTempPathMax) return ENAMETOOLONG;
    fd_.Reset(pf::OpenFile(path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                     pf::kOpenExclusive | pf::kOpenNoFollow));
    if (fd_.Valid()) {
      CopyText(path_, path);
      size = 0;
      return 0;
    }
    error = pf::LastErrno();
  }
  return error;
}

void EntryTemp::Remove() {
  fd_.Reset();
  if (Made()) pf::RemoveFile(path_);
  Forget();
}

void EntryTemp::Forget() {
  fd_.Reset();
  path_[0] = '\0';
  size = 0;
}

void EntryTemp::TakeFrom(EntryTemp& other) {
  Remove();
  fd_ = std::move(other.fd_);
  CopyText(path_, other.path_);
  size = other.size;
  other.path_[0] = '\0';
  other.size = 0;
}

namespace {

// Each entry's data straight into its temporary file.
class FileSink final : public UnpackSink {
 public:
  int Begin(const char* name, const UnpackDirs& dirs, EntryTemp& temp,
            std::span<char> path) override {
    // The path the entry would get now, for a failure's text; the name
    // itself is taken when the entry is whole.
    int attempt = 0;
    if (const int e = MakeUniqueName(path, name, dirs, &attempt, ResultDirCheck::kByCaller);
        e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntry>(path.data(), e);
      path[0] = '\0';  // no file to name
      return AsInt(Result::kUnpackNoEntryFile);
    }
    // The bare directory path can never become the file.
    const int e = name[0] == '\0' ? EISDIR : temp.Create(ResultDir(dirs));
    if (e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntry>(path.data(), e);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    temp_ = &temp;
    return 0;
  }

  int Write(const char* data, std::size_t size) override {
    if (size == 0 || WriteAll(temp_->fd().Get(), data, size)) {
      temp_->size += static_cast<std::int64_t>(size);
      return 0;
    }
    SetFileErrorText<Msg::kUnpackWriteFailed>(temp_->path(), platform::LastErrno());
    return kWriteFailed;
  }

  int Finish(EntryTemp&) override { return 0; }
  void Keep(EntryTemp&) override {}

 private:
  EntryTemp* temp_ = nullptr;
};

// The entries whose data is whole under their temporary names, waiting to
// be flushed and put in place. Their files are closed meanwhile and opened
// again for the flush, so a batch holds no descriptors (10,000 entries would
// be far past the usual limit of 1,024). A batch is large because each one
// costs the file system a commit of its journal of its own: the renames of
// one batch are in the journal when the next batch's first flush comes.
constexpr std::size_t kBatchSize = kUnpackFlushBatch;

struct Pending {
  char header_data[kHeaderDataSize];
  char name[kEntryNameSize + 1];
  EntryTemp temp;
};

// Static, like the data buffer: the library runs one call at a time.
Pending g_batch[kBatchSize];

class UnpackRun {
 public:
  UnpackRun(Listing& listing, const UnpackDirs& dirs, UnpackSink& sink)
      : listing_(listing), dirs_(dirs), sink_(sink) {}
  UnpackRun(const UnpackRun&) = delete;
  UnpackRun& operator=(const UnpackRun&) = delete;
  ~UnpackRun() {
    // Whatever was not put in place and is not named by the listing goes.
    for (std::size_t i = 0; i < count_; ++i) g_batch[i].temp.Remove();
    count_ = 0;
    if (current_named_) {
      current_.temp.Forget();
    } else {
      current_.temp.Remove();
    }
  }

  int Run(int package_fd, const UnpackTexts& texts);

  // Whether the listing failed to take a write; the caller then cuts it.
  bool listing_failed() const { return listing_failed_; }

  // The listing failed after it took the failed entry's line: its kept
  // data, which nothing names now, goes.
  void DropFailedEntry() { current_named_ = false; }

 private:
  // The listing took a line, or failed (kWriteFailed with its text).
  int Listed(int r) {
    if (r == kWriteFailed) listing_failed_ = true;
    return r;
  }

  // Flushes, puts in place and lists every entry of the batch. 0, or the
  // result of the failure with its text: the entries before the one that
  // failed are in place and listed, that one's temporary file is kept and
  // listed, and those after it are removed.
  int Settle();
  // Puts one flushed entry in place under its unique name. 0, or -4 with
  // the text.
  int Place(Pending& entry, std::span<char> path);
  // After a failure inside an entry: settles the entries before it, then
  // lists the failed entry with path (its kept data, or the file that could
  // not be made), or with its header data alone (path null). result, or
  // the result of settling when that fails.
  int Fail(int result, const char* path);
  // The same for the current entry with the path of its kept data, when
  // there is any.
  int FailKeeping(int result) {
    const bool kept = current_.temp.Made();
    const int r = Fail(result, kept ? current_.temp.path() : nullptr);
    if (kept && !listing_failed_ && !current_named_) current_named_ = true;
    return r;
  }
  // After a failure between entries: settles the entries before it.
  int FailBetween(int result) {
    const int r = Settle();
    return r != 0 ? r : result;
  }
  // The failed entry's line: its header data and, with a path, the path
  // that completes it.
  void ListFailed(const char* header_data, const char* path);

  Listing& listing_;
  const UnpackDirs& dirs_;
  UnpackSink& sink_;
  std::size_t count_ = 0;
  Pending current_{};           // the entry being read
  bool current_named_ = false;  // its temporary file is named by the listing
  bool listing_failed_ = false;
};

int UnpackRun::Place(Pending& entry, std::span<char> path) {
  int attempt = 0;
  for (;;) {
    if (const int e = MakeUniqueName(path, entry.name, dirs_, &attempt, ResultDirCheck::kByCaller);
        e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntry>(path.data(), e);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    if (pf::RenameNoReplace(entry.temp.path(), path.data()) == 0) return 0;
    const int e = pf::LastErrno();
    // Whatever holds the name (where a folder there does not give EEXIST,
    // or a look-up refused counts as taken) moves on, as the search would.
    if (e != EEXIST && !pf::NameTaken(path.data())) {
      SetFileErrorText<Msg::kUnpackCreateEntry>(path.data(), e);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    ++attempt;
  }
}

void UnpackRun::ListFailed(const char* header_data, const char* path) {
  if (listing_failed_) return;
  // The failure's own text stays; a listing that cannot take the line
  // shows when the run ends.
  char kept[sizeof g_state.ErrorText];
  CopyText(kept, g_state.ErrorText);
  const int code = g_state.ErrorCode;
  if (Listed(listing_.Add(header_data, kHeaderDataSize, false) ? 0 : kWriteFailed) == 0 &&
      path != nullptr) {
    Listed(AppendListingPath(listing_, path));
  }
  CopyText(g_state.ErrorText, kept);
  g_state.ErrorCode = code;
}

int UnpackRun::Settle() {
  std::size_t flushed = 0;
  int result = 0;
  for (; flushed < count_; ++flushed) {
    EntryTemp& temp = g_batch[flushed].temp;
    // Closed again before it is renamed: Windows renames no file that is
    // open.
    pf::FileDescriptor fd(
        pf::OpenFile(temp.path(), pf::kOpenRead | pf::kOpenWrite | pf::kOpenNoFollow));
    if (!fd.Valid() || pf::FlushFile(fd.Get()) != 0 || fd.Close() != 0) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(temp.path(), platform::LastErrno());
      result = kWriteFailed;
      break;
    }
  }
  std::size_t placed = 0;
  char path[kUnpackPathMax + 3];
  for (; placed < flushed; ++placed) {
    Pending& entry = g_batch[placed];
    if (const int r = Place(entry, path); r != 0) {
      result = r;
      break;
    }
    const std::int64_t size = entry.temp.size;
    entry.temp.Forget();
    int r = Listed(listing_.Add(entry.header_data, kHeaderDataSize, false) ? 0 : kWriteFailed);
    if (r == 0) r = Listed(AppendListingPath(listing_, path));
    if (r != 0) {
      // Whole and in place, but the listing cannot name it: it goes, as
      // cutting the listing removes the others whose lines did not reach
      // it.
      pf::RemoveFile(path);
      ++placed;
      result = r;
      break;
    }
    listing_.MarkWhole();
    SetMessageText<Msg::kUnpackFileSize>(path, static_cast<long long>(size));
    WriteLog(g_state.MessageText);
  }
  if (result != 0 && placed < count_ && !listing_failed_) {
    // The entry that could not be flushed or put in place keeps its data
    // under its temporary name, for inspection; what was read after it
    // goes.
    current_.temp.TakeFrom(g_batch[placed].temp);
    std::memcpy(current_.header_data, g_batch[placed].header_data, kHeaderDataSize);
    ListFailed(current_.header_data, current_.temp.path());
    current_named_ = !listing_failed_;
  }
  for (std::size_t i = 0; i < count_; ++i) g_batch[i].temp.Remove();
  count_ = 0;
  return result;
}

int UnpackRun::Fail(int result, const char* path) {
  // The failure's text stays unless settling the entries before it fails.
  char kept[sizeof g_state.ErrorText];
  CopyText(kept, g_state.ErrorText);
  const int code = g_state.ErrorCode;
  if (const int r = Settle(); r != 0) return r;
  CopyText(g_state.ErrorText, kept);
  g_state.ErrorCode = code;
  ListFailed(current_.header_data, path);
  return result;
}

int UnpackRun::Run(int package_fd, const UnpackTexts& texts) {
  EntryReader reader(package_fd, DataBuffer());
  bool in_data = false;  // the current entry's data is on its way to its file
  for (;;) {
    int r = 0;
    switch (reader.Next()) {
      case EntryReader::Event::kHeader:
        ListingHeaderData(reader.Header(), current_.header_data);
        break;
      case EntryReader::Event::kName: {
        CopyText(current_.name, reader.Name());
        char path[kUnpackPathMax + 3];
        r = sink_.Begin(current_.name, dirs_, current_.temp, path);
        // Nothing was made; the line names the file that could not be,
        // when there was one.
        if (r != 0) return Fail(r, path[0] != '\0' ? path : nullptr);
        in_data = true;
        break;
      }
      case EntryReader::Event::kData:
        r = sink_.Write(reader.Piece().data(), reader.Piece().size());
        if (r != 0) {
          sink_.Keep(current_.temp);
          return FailKeeping(r);
        }
        break;
      case EntryReader::Event::kEntryEnd: {
        in_data = false;
        r = sink_.Finish(current_.temp);
        // The device gets to work on the entry while the next ones are
        // written; the flush of the batch then waits for little.
        if (r == 0) pf::StartWriteback(current_.temp.fd().Get(), 0, 0);
        if (r == 0 && current_.temp.fd().Close() != 0) {
          SetFileErrorText<Msg::kUnpackWriteFailed>(current_.temp.path(), pf::LastErrno());
          r = kWriteFailed;
        }
        if (r != 0) return FailKeeping(r);
        Pending& slot = g_batch[count_++];
        std::memcpy(slot.header_data, current_.header_data, kHeaderDataSize);
        CopyText(slot.name, current_.name);
        // The descriptor and the name move to the batch.
        slot.temp.TakeFrom(current_.temp);
        if (count_ == kBatchSize && (r = Settle()) != 0) return r;
        break;
      }
      case EntryReader::Event::kEnd:
        return Settle();
      case EntryReader::Event::kReadFailed:
        SetFileErrorText<Msg::kUnpackReadFailed>(listing_.path(), pf::LastErrno());
        if (!in_data) return FailBetween(AsInt(Result::kFailed));
        sink_.Keep(current_.temp);
        return FailKeeping(AsInt(Result::kFailed));
      case EntryReader::Event::kCutHeader:
        SetErrorText<Msg::kUnpackDataFormat>();
        return FailBetween(AsInt(Result::kUnpackCut));
      case EntryReader::Event::kCutData:
        SetErrorText<Msg::kUnpackDataFormat>();
        sink_.Keep(current_.temp);
        return FailKeeping(AsInt(Result::kUnpackCut));
      case EntryReader::Event::kBadHeader:
        SetErrorText<Msg::kUnpackBadHeader>();
        return FailBetween(AsInt(Result::kUnpackBadEntry));
      case EntryReader::Event::kBadName:
        SetErrorText<Msg::kUnpackBadHeader>();
        return Fail(AsInt(Result::kUnpackBadEntry), nullptr);
      case EntryReader::Event::kBadTrailer:
        SetErrorTextDynamic(texts.bad_trailer);
        sink_.Keep(current_.temp);
        return FailKeeping(AsInt(Result::kUnpackCut));
    }
  }
}

}  // namespace

int AppendListingPath(Listing& listing, const char* path) {
  char line[kEntryTempPathMax + 3];
  std::size_t length = std::strlen(path);
  if (length > kEntryTempPathMax) length = kEntryTempPathMax;
  std::memcpy(line, path, length);
  line[length++] = '\r';
  line[length++] = '\n';
  return listing.Add(line, length, true) ? 0 : kWriteFailed;
}

int AppendListingHeader(Listing& listing, const char* header) {
  char header_data[kHeaderDataSize];
  ListingHeaderData(header, header_data);
  return listing.Add(header_data, kHeaderDataSize, false) ? 0 : kWriteFailed;
}

namespace {

// Flushes the names of the listing's folder and of the folder the entries
// went to: 0, or kWriteFailed with the text set.
int FlushFolders(const char* listing_path, const UnpackDirs& dirs) {
  if (pf::FlushFolderOf(listing_path) != 0) {
    SetFileErrorText<Msg::kUnpackWriteFailed>(listing_path, platform::LastErrno());
    return kWriteFailed;
  }
  const char* const result_dir = ResultDir(dirs);
  if (result_dir == nullptr) return 0;
  // The folder itself: a name in it that is never created.
  char in_dir[kUnpackPathMax + 3];
  FormatText(in_dir, "%s%c.", result_dir, pf::kPathSeparator);
  if (pf::FlushFolderOf(in_dir) != 0) {
    SetFileErrorText<Msg::kUnpackWriteFailed>(result_dir, platform::LastErrno());
    return kWriteFailed;
  }
  return 0;
}

}  // namespace

int UnpackEntries(const char* package_path, const char* listing_path, const UnpackDirs& dirs,
                  const UnpackTexts& texts, UnpackSink& sink) {
  if (package_path == nullptr || listing_path == nullptr) {
    ReportWithoutStatus<Msg::kUnpackNoArgument>(0);
    return AsInt(Result::kFailed);
  }
  pf::FileDescriptor package(pf::OpenFile(package_path, pf::kOpenRead));
  if (!package.Valid()) {
    const int e = platform::LastErrno();
    SetFileErrorTextDynamic(texts.open_package, package_path, e);
    return e > 0 ? e : AsInt(Result::kFailed);
  }
  // Creating the listing truncates what is there: never the package.
  pf::FileIdentity package_identity;
  pf::FileIdentity listing_identity;
  if (pf::DescriptorIdentity(package.Get(), &package_identity) == 0 &&
      pf::PathIdentity(listing_path, &listing_identity) == 0 &&
      listing_identity == package_identity) {
    SetErrorText<Msg::kListingIsPackage>(listing_path, package_path);
    return EINVAL;
  }
  pf::FileDescriptor listing(pf::OpenFile(
      listing_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
  if (!listing.Valid()) {
    const int e = platform::LastErrno();
    SetFileErrorText<Msg::kUnpackCreateListing>(listing_path, e);
    return e > 0 ? e : AsInt(Result::kFailed);
  }
  Listing l(listing.Get(), listing_path);
  int result = 0;
  bool listing_failed = false;
  {
    UnpackRun run(l, dirs, sink);
    result = run.Run(package.Get(), texts);
    // Whatever ended the run, the lines gathered go out now; had they gone
    // out at once, a failure to write them would have come first.
    listing_failed = run.listing_failed();
    // A failure of the run came before any the listing meets now, and its
    // text stays.
    char kept[sizeof g_state.ErrorText];
    CopyText(kept, g_state.ErrorText);
    const int code = g_state.ErrorCode;
    if (!listing_failed && !l.Flush()) {
      listing_failed = true;
      if (result == 0) {
        result = kWriteFailed;
      } else {
        CopyText(g_state.ErrorText, kept);
        g_state.ErrorCode = code;
      }
    }
    if (listing_failed) run.DropFailedEntry();
  }
  if (listing_failed) {
    // The listing names only files in place: those whose lines it could
    // not take go, and a listing that names nothing goes too.
    if (result == 0) result = kWriteFailed;
    const std::int64_t whole = l.CutToWholeFiles();
    pf::TruncateFile(listing.Get(), whole);
    listing.Reset();
    if (whole == 0) pf::RemoveFile(listing_path);
    return result;
  }
  if (result != 0) return result;
  // The entries were flushed before they were put in place; the listing
  // and the names of both folders follow, so that a caller who deletes the
  // package once this returns 0 loses nothing to a power cut.
  if (pf::FlushFile(listing.Get()) != 0 || listing.Close() != 0) {
    SetFileErrorText<Msg::kUnpackWriteFailed>(listing_path, platform::LastErrno());
    return kWriteFailed;
  }
  return FlushFolders(listing_path, dirs);
}

int UnPackFile(const char* package_path, const char* listing_path, const char* target_dir,
               const char* second_dir, const char* third_dir) {
  FileSink sink;
  return UnpackEntries(package_path, listing_path, GivenDirs(target_dir, second_dir, third_dir),
                       kPlainUnpackTexts, sink);
}

}  // namespace plk
