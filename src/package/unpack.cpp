// Unpacking: a package split back into files under names that are free in up
// to three directories, and the info listing that names each file written.
// The package carries no lengths; each file's data runs until its trailer,
// searched for as the bytes stream through one fixed buffer. After a
// failure what was written stays for the host to inspect, except after a
// failed write: then the files named in the listing are whole, and only
// they remain.
#include <cerrno>
#include <cstring>

#include "package/entry_reader.h"
#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

static_assert(kDataBufferSize >= kHeaderSize + kTrailerSize);

// Each entry's data into its own new file under the unique name.
class FileSink final : public UnpackSink {
 public:
  int Begin(Listing& listing, const char* name, const UnpackDirs& dirs) override {
    int attempt = 0;
    int create_error = 0;
    for (;;) {
      // The create itself checks the name in the directory it goes to: one
      // look-up of the name fewer for every file.
      if (const int e = MakeUniqueName(path_, name, dirs, &attempt, ResultDirCheck::kByCaller);
          e != 0) {
        SetFileErrorText<Msg::kUnpackCreateEntry>(path_, e);
        return AsInt(Result::kUnpackNoEntryFile);
      }
      // Exclusive and without following a link: a file or link that turned
      // up since the name was checked is never written through; the next
      // suffix is tried instead.
      fd_.Reset(pf::OpenFile(path_, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                        pf::kOpenExclusive | pf::kOpenNoFollow));
      if (fd_.Valid()) {
        created_ = true;
        size_ = 0;
        break;
      }
      create_error = platform::LastErrno();
      if (name[0] == '\0') break;
      // Whatever holds the name (where a folder there does not give EEXIST,
      // or a look-up refused counts as taken) moves on, as the search would.
      if (create_error != EEXIST && !pf::NameTaken(path_)) break;
      ++attempt;
    }
    if (AppendListingPath(listing, path_) != 0) return kWriteFailed;
    if (!fd_.Valid()) {
      SetFileErrorText<Msg::kUnpackCreateEntry>(path_, create_error);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    return 0;
  }

  int Write(const char* data, std::size_t size) override {
    if (size == 0 || WriteAll(fd_.Get(), data, size)) {
      size_ += static_cast<std::int64_t>(size);
      return 0;
    }
    SetFileErrorText<Msg::kUnpackWriteFailed>(path_, platform::LastErrno());
    return kWriteFailed;
  }

  int Finish(Listing&) override {
    if (pf::FlushFile(fd_.Get()) != 0 || fd_.Close() != 0) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(path_, platform::LastErrno());
      return kWriteFailed;
    }
    created_ = false;  // whole: it stays whatever comes after
    // Created new by this call and written only here: its size is what
    // was written, without asking the file system again.
    SetMessageText<Msg::kUnpackFileSize>(path_, static_cast<long long>(size_));
    WriteLog(g_state.MessageText);
    return 0;
  }

  void Discard() override {
    fd_.Reset();
    // Created exclusively by this call: nobody else's file.
    if (created_) pf::RemoveFile(path_);
    created_ = false;
  }

 private:
  char path_[kUnpackPathMax + 3] = {};  // with room for CR LF and NUL
  pf::FileDescriptor fd_;
  bool created_ = false;   // path_ is this entry's file, not yet whole
  std::int64_t size_ = 0;  // bytes written to it
};

// Each entry's header data goes to the listing as soon as its header is
// read, its data to the sink piece by piece, the listing written before
// each piece. *write_failed tells a failed write (the entry's file or the
// listing) from the other failures.
int UnpackAll(int package_fd, Listing& listing, const UnpackDirs& dirs, const UnpackTexts& texts,
              UnpackSink& sink, bool* write_failed) {
  EntryReader reader(package_fd, DataBuffer());
  auto sink_result = [write_failed](int r) {
    if (r == kWriteFailed) *write_failed = true;
    return r;
  };
  for (;;) {
    int r = 0;
    switch (reader.Next()) {
      case EntryReader::Event::kHeader:
        r = sink_result(AppendListingHeader(listing, reader.Header()));
        break;
      case EntryReader::Event::kName:
        r = sink_result(sink.Begin(listing, reader.Name(), dirs));
        break;
      case EntryReader::Event::kData:
        // The line goes out before the data it names: a full disk stops
        // the listing no later than the data.
        r = listing.Flush() ? 0 : kWriteFailed;
        if (r == 0) r = sink.Write(reader.Piece().data(), reader.Piece().size());
        r = sink_result(r);
        break;
      case EntryReader::Event::kEntryEnd:
        r = sink_result(sink.Finish(listing));
        if (r == 0) listing.MarkWhole();
        break;
      case EntryReader::Event::kEnd:
        return 0;
      case EntryReader::Event::kReadFailed:
        SetFileErrorText<Msg::kUnpackReadFailed>(listing.path(), pf::LastErrno());
        return AsInt(Result::kFailed);
      case EntryReader::Event::kCutHeader:
      case EntryReader::Event::kCutData:
        SetErrorText<Msg::kUnpackDataFormat>();
        return AsInt(Result::kUnpackCut);
      case EntryReader::Event::kBadHeader:
      case EntryReader::Event::kBadName:
        SetErrorText<Msg::kUnpackBadHeader>();
        return AsInt(Result::kUnpackBadEntry);
      case EntryReader::Event::kBadTrailer:
        SetErrorTextDynamic(texts.bad_trailer);
        return AsInt(Result::kUnpackCut);
    }
    if (r != 0) return r;
  }
}

}  // namespace

int AppendListingPath(Listing& listing, const char* path) {
  char line[kUnpackPathMax + 3];
  std::size_t length = std::strlen(path);
  if (length > kUnpackPathMax) length = kUnpackPathMax;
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
  const char* const result_dir = dirs.target != nullptr  ? dirs.target
                                 : dirs.third != nullptr ? dirs.third
                                                         : dirs.second;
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
  bool write_failed = false;
  int result = UnpackAll(package.Get(), l, dirs, texts, sink, &write_failed);
  // Whatever ended the run, the lines gathered go out now; had they gone
  // out at once, a failure to write them would have come first.
  if (!write_failed && !l.Flush()) {
    result = kWriteFailed;
    write_failed = true;
  }
  if (write_failed) {
    // The entry that failed goes, and so does its part of the listing: what
    // the listing names is whole. A listing that names nothing goes too.
    sink.Discard();
    const std::int64_t whole = l.CutToWholeFiles();
    pf::TruncateFile(listing.Get(), whole);
    listing.Reset();
    if (whole == 0) pf::RemoveFile(listing_path);
    return result;
  }
  // The entries were flushed one by one; the listing and the names of both
  // folders follow, so that a caller who deletes the package once this
  // returns 0 loses nothing to a power cut.
  if ((pf::FlushFile(listing.Get()) != 0 || listing.Close() != 0) && result == 0) {
    SetFileErrorText<Msg::kUnpackWriteFailed>(listing_path, platform::LastErrno());
    result = kWriteFailed;
  }
  if (result == 0) result = FlushFolders(listing_path, dirs);
  return result;
}

int UnPackFile(const char* package_path, const char* listing_path, const char* target_dir,
               const char* second_dir, const char* third_dir) {
  FileSink sink;
  return UnpackEntries(package_path, listing_path, GivenDirs(target_dir, second_dir, third_dir),
                       kPlainUnpackTexts, sink);
}

}  // namespace plk
