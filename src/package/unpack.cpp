// Unpacking: a package split back into files under names that are free in up
// to three directories, and the info listing that names each file written.
// The package carries no lengths; each file's data runs until its trailer,
// searched for as the bytes stream through one fixed buffer. After a
// failure what was written stays for the host to inspect, except after a
// failed write: then the files named in the listing are whole, and only
// they remain.
#include <cerrno>
#include <cstring>

#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/files.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/status.h"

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
      if (MakeUniqueName(path_, name, dirs, &attempt) != 0) {
        SetFileErrorText(Msg::kUnpackCreateEntry, path_, errno);
        return -4;
      }
      // Exclusive and without following a link: a file or link that turned
      // up since the name was checked is never written through; the next
      // suffix is tried instead.
      fd_.Reset(pf::OpenFile(path_, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                        pf::kOpenExclusive | pf::kOpenNoFollow));
      if (fd_.Valid()) {
        created_ = true;
        break;
      }
      create_error = errno;
      if (create_error != EEXIST || name[0] == '\0') break;
      ++attempt;
    }
    if (AppendListingPath(listing, path_) != 0) return kWriteFailed;
    if (!fd_.Valid()) {
      SetFileErrorText(Msg::kUnpackCreateEntry, path_, create_error);
      return -4;
    }
    return 0;
  }

  int Write(const char* data, std::size_t size) override {
    if (size == 0 || WriteAll(fd_.Get(), data, size)) return 0;
    SetFileErrorText(Msg::kUnpackWriteFailed, path_, errno);
    return kWriteFailed;
  }

  int Finish(Listing&) override {
    if (fd_.Close() != 0) {
      SetFileErrorText(Msg::kUnpackWriteFailed, path_, errno);
      return kWriteFailed;
    }
    created_ = false;  // whole: it stays whatever comes after
    GetFileSize(path_, &size_);
    SetMessageText(Msg::kUnpackFileSize, path_, static_cast<long long>(size_));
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
  std::int64_t size_ = 0;  // kept from the last entry when a size cannot be read
};

// The package streams through the buffer: buf[pos, pos + avail) holds the
// bytes not yet dealt with. Entries that lie whole in the buffer are taken
// one after the other where they are; only when the bytes at hand cannot
// finish a header or an entry are the few left over (fewer than 140, or the
// 19 that may begin a trailer) moved to the start and the rest of the buffer
// filled by the next read.
// *write_failed tells a failed write (the entry's file or the listing) from
// the other failures.
int UnpackAll(int package_fd, Listing& listing, const UnpackDirs& dirs, const UnpackTexts& texts,
              UnpackSink& sink, bool* write_failed) {
  const std::span<char, kDataBufferSize> buffer = DataBuffer();
  char* const buf = buffer.data();
  std::size_t pos = 0;
  std::size_t avail = 0;
  bool at_end = false;  // a read brought no more bytes
  bool in_entry = false;
  char key[kKeySize + 1] = {};
  char name[kEntryNameSize + 1];
  auto sink_result = [write_failed](int r) {
    if (r == kWriteFailed) *write_failed = true;
    return r;
  };

  auto refill = [&]() -> bool {
    std::memmove(buf, buf + pos, avail);
    pos = 0;
    const std::int64_t n = ReadFull(package_fd, buf + avail, buffer.size() - avail);
    if (n < 0) {
      SetFileErrorText(Msg::kUnpackReadFailed, listing.path, errno);
      return false;
    }
    if (n == 0) at_end = true;
    avail += static_cast<std::size_t>(n);
    return true;
  };

  for (;;) {
    if (!in_entry) {
      if (avail < kHeaderSize && !at_end) {
        if (!refill()) return -1;
        continue;
      }
      if (avail == 0) return 0;  // the package ended right after a trailer
      if (avail < kHeaderSize) {
        SetErrorText(Msg::kUnpackDataFormat);
        return -2;
      }
      const int parsed = ParsePackageHeader(listing, buf + pos, name, key);
      if (parsed == -2) {
        SetFileErrorText(Msg::kUnpackWriteFailed, listing.path, errno);
        *write_failed = true;
        return kWriteFailed;
      }
      if (parsed == -1) {
        SetErrorText(Msg::kUnpackBadHeader);
        return -3;
      }
      // The name never leaves the chosen directory.
      TrimTrailingBlanks(name, kEntryNameSize);
      if (!MakePlainEntryName(name)) {
        SetErrorText(Msg::kUnpackBadHeader);
        return -3;
      }
      const int r = sink_result(sink.Begin(listing, name, dirs));
      if (r != 0) return r;
      in_entry = true;
      pos += kHeaderSize;
      avail -= kHeaderSize;
    }

    const char* stretch = buf + pos;
    const std::ptrdiff_t at =
        avail >= kTrailerSize ? FindTrailer(stretch, avail - kTrailerCarry) : -1;
    if (at >= 0) {
      // The data ends here either way; what came before the trailer is the
      // entry's, also when the trailer turns out to be bad.
      const std::size_t data = static_cast<std::size_t>(at);
      int r = sink_result(sink.Write(stretch, data));
      if (r != 0) return r;
      if (!TrailerMatches(stretch + data, key)) {
        SetErrorText(texts.bad_trailer);
        return -2;
      }
      r = sink_result(sink.Finish(listing));
      if (r != 0) return r;
      listing.whole = listing.written;
      pos += data + kTrailerSize;
      avail -= data + kTrailerSize;
      in_entry = false;
      continue;
    }
    // The last 19 bytes may begin a trailer: they are searched again with
    // the next read. So a package cut inside an entry leaves all of its data
    // but those bytes in the file, however the reads fell.
    const std::size_t keep = avail < kTrailerCarry ? avail : kTrailerCarry;
    const int r = sink_result(sink.Write(stretch, avail - keep));
    if (r != 0) return r;
    pos += avail - keep;
    avail = keep;
    if (at_end) {  // the package ends inside the entry
      SetErrorText(Msg::kUnpackDataFormat);
      return -2;
    }
    if (!refill()) return -1;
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
  if (WriteAll(listing.fd, line, length)) {
    listing.written += static_cast<std::int64_t>(length);
    return 0;
  }
  SetFileErrorText(Msg::kUnpackWriteFailed, listing.path, errno);
  return kWriteFailed;
}

int ParsePackageHeader(Listing& listing, const char* bytes, char* name, char* key) {
  if (!IsValidHeader(bytes)) return -1;
  std::memcpy(name, bytes + kFields[kEntryName].offset, kEntryNameSize);
  name[kEntryNameSize] = '\0';
  std::memcpy(key, bytes + kFields[kPackageKey].offset, kKeySize);
  char header_data[kHeaderDataSize];
  ListingHeaderData(bytes, header_data);
  if (!WriteAll(listing.fd, header_data, kHeaderDataSize)) return -2;
  listing.written += static_cast<std::int64_t>(kHeaderDataSize);
  return static_cast<int>(kHeaderSize);
}

int UnpackEntries(const char* package_path, const char* listing_path, const UnpackDirs& dirs,
                  const UnpackTexts& texts, UnpackSink& sink) {
  if (package_path == nullptr || listing_path == nullptr) return -1;
  pf::FileDescriptor package(pf::OpenFile(package_path, pf::kOpenRead));
  if (!package.Valid()) {
    const int e = errno;
    SetFileErrorText(texts.open_package, package_path, e);
    return e > 0 ? e : -1;
  }
  // Creating the listing truncates what is there: never the package.
  pf::FileIdentity package_identity;
  pf::FileIdentity listing_identity;
  if (pf::DescriptorIdentity(package.Get(), &package_identity) == 0 &&
      pf::PathIdentity(listing_path, &listing_identity) == 0 &&
      listing_identity == package_identity) {
    SetErrorText(Msg::kListingIsPackage, listing_path, package_path);
    return EINVAL;
  }
  pf::FileDescriptor listing(pf::OpenFile(
      listing_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
  if (!listing.Valid()) {
    const int e = errno;
    SetFileErrorText(Msg::kUnpackCreateListing, listing_path, e);
    return e > 0 ? e : -1;
  }
  Listing l{listing.Get(), listing_path};
  bool write_failed = false;
  int result = UnpackAll(package.Get(), l, dirs, texts, sink, &write_failed);
  if (write_failed) {
    // The entry that failed goes, and so does its part of the listing: what
    // the listing names is whole. A listing that names nothing goes too.
    sink.Discard();
    pf::TruncateFile(listing.Get(), l.whole);
    listing.Reset();
    if (l.whole == 0) pf::RemoveFile(listing_path);
    return result;
  }
  if (listing.Close() != 0 && result == 0) {
    SetFileErrorText(Msg::kUnpackWriteFailed, listing_path, errno);
    result = kWriteFailed;
  }
  return result;
}

}  // namespace plk

extern "C" int PLINKARD_CALL fnUnPackFile(const char* package_path, const char* listing_path,
                                          const char* target_dir, const char* second_dir,
                                          const char* third_dir) {
  plk::FileSink sink;
  return plk::UnpackEntries(package_path, listing_path, {target_dir, second_dir, third_dir},
                            plk::kPlainUnpackTexts, sink);
}
