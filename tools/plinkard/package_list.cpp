// Walking a package: headers are checked and the data of each entry runs to
// its trailer, searched for as the bytes stream through a buffer, exactly as
// unpacking does, so what is shown is what unpacking would make of it.
#include "plinkard/package_list.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/files.h"
#include "plinkard/outcome.h"

namespace plk::cli {
namespace {

using namespace plk::package;

constexpr const char* kFieldNames[] = {"Field1", "Field2",    "PackageKey", "Field4",
                                       "Field5", "EntryName", "Field7"};
static_assert(std::size(kFieldNames) == std::size(kFields));

constexpr std::size_t kBufferSize = 64 * 1024;
static_assert(kBufferSize > kHeaderSize + kTrailerSize);

// The package's bytes through one buffer: [pos, pos + avail) not yet taken;
// offset is the package offset of buf[pos].
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kBufferSize) {}

  // Moves what is left to the front and reads until the buffer is full or
  // the package ends. False when a read fails (errno set).
  bool Refill() {
    std::memmove(buf_.data(), buf_.data() + pos_, avail_);
    pos_ = 0;
    const std::int64_t n = ReadFull(fd_, buf_.data() + avail_, buf_.size() - avail_);
    if (n < 0) return false;
    if (n == 0) at_end_ = true;
    avail_ += static_cast<std::size_t>(n);
    return true;
  }
  // Refills until at least n bytes are at hand or the package ended.
  bool Want(std::size_t n) {
    while (avail_ < n && !at_end_) {
      if (!Refill()) return false;
    }
    return true;
  }
  void Take(std::size_t n) {
    pos_ += n;
    avail_ -= n;
    offset_ += n;
  }
  const char* Data() const { return buf_.data() + pos_; }
  std::size_t Avail() const { return avail_; }
  bool AtEnd() const { return at_end_; }
  std::uint64_t Offset() const { return offset_; }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t avail_ = 0;
  bool at_end_ = false;
  std::uint64_t offset_ = 0;
};

std::string FieldText(const char* header, const Field& f) {
  std::string s(header + f.offset, f.width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return Printable(s);
}

void PrintHeader(std::FILE* out, int number, std::uint64_t offset, const char* header) {
  std::fprintf(out, "entry %d at offset %llu\n", number, static_cast<unsigned long long>(offset));
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    std::fprintf(out, "  %-11s %s\n", kFieldNames[i], FieldText(header, kFields[i]).c_str());
  }
}

int Fault(const char* path, int number, std::uint64_t offset, const char* what) {
  std::fprintf(stderr, "plinkard: list: %s: entry %d at offset %llu: %s\n", path, number,
               static_cast<unsigned long long>(offset), what);
  return kExitUnpack;
}

}  // namespace

int ListPackage(const char* path, std::FILE* out) {
  platform::FileDescriptor fd(platform::OpenFile(path, platform::kOpenRead));
  if (!fd.Valid()) {
    std::fprintf(stderr, "plinkard: list: cannot open %s: %s\n", path, std::strerror(errno));
    return kExitFailed;
  }
  Reader r(fd.Get());
  auto read_failed = [&] {
    std::fprintf(stderr, "plinkard: list: cannot read %s: %s\n", path, std::strerror(errno));
    return kExitFailed;
  };

  int entries = 0;
  std::uint64_t data_total = 0;
  for (;;) {
    if (!r.Want(kHeaderSize)) return read_failed();
    if (r.Avail() == 0) break;
    const std::uint64_t entry_offset = r.Offset();
    if (r.Avail() < kHeaderSize) {
      return Fault(path, entries + 1, entry_offset, "the package ends inside a header");
    }
    if (!IsValidHeader(r.Data())) {
      return Fault(path, entries + 1, entry_offset, "these 140 bytes are not a package header");
    }
    char header[kHeaderSize];
    std::memcpy(header, r.Data(), kHeaderSize);
    PrintHeader(out, ++entries, entry_offset, header);

    char name[kEntryNameSize + 1];
    std::memcpy(name, header + kFields[kEntryName].offset, kEntryNameSize);
    name[kEntryNameSize] = '\0';
    TrimTrailingBlanks(name, kEntryNameSize);
    if (!MakePlainEntryName(name)) {
      return Fault(path, entries, entry_offset, "unpacking refuses its EntryName as a file name");
    }
    char header_data[kHeaderDataSize];
    for (const Field& f : kFields) std::memcpy(header_data + f.column, header + f.offset, f.width);
    const int extra = ExtraCountOf(header_data);
    r.Take(kHeaderSize);

    // Find the trailer; the last bytes that could begin one wait for the
    // next read.
    std::uint64_t data = 0;
    bool gzip = false;
    bool first_bytes = true;
    for (;;) {
      if (!r.Want(kTrailerSize + 1)) return read_failed();
      if (first_bytes) {
        const auto* d = reinterpret_cast<const unsigned char*>(r.Data());
        gzip = r.Avail() >= 2 && d[0] == 0x1F && d[1] == 0x8B;
        first_bytes = false;
      }
      const std::ptrdiff_t at =
          r.Avail() >= kTrailerSize ? FindTrailer(r.Data(), r.Avail() - kTrailerCarry) : -1;
      if (at >= 0) {
        data += static_cast<std::uint64_t>(at);
        r.Take(static_cast<std::size_t>(at));
        if (!TrailerMatches(r.Data(), header + kFields[kPackageKey].offset)) {
          return Fault(path, entries, entry_offset, "its trailer does not carry its PackageKey");
        }
        r.Take(kTrailerSize);
        break;
      }
      const std::size_t keep = r.Avail() < kTrailerCarry ? r.Avail() : kTrailerCarry;
      data += r.Avail() - keep;
      r.Take(r.Avail() - keep);
      if (r.AtEnd()) return Fault(path, entries, entry_offset, "the package ends inside its data");
      if (!r.Refill()) return read_failed();
    }
    data_total += data;
    std::fprintf(out, "  data        %llu bytes%s\n", static_cast<unsigned long long>(data),
                 gzip && data >= 2 ? " (gzip)" : "");
    if (extra > 0) {
      std::fprintf(out,
                   "  note        Field7 counts %d extra records: unpacking keeps them as the "
                   "first bytes of the data\n",
                   extra);
    }
  }
  std::fprintf(out, "%d %s, %llu data bytes, %llu bytes in all\n", entries,
               entries == 1 ? "entry" : "entries", static_cast<unsigned long long>(data_total),
               static_cast<unsigned long long>(r.Offset()));
  return kExitOk;
}

}  // namespace plk::cli
