// Walking a package with the reader that unpacking uses, so that what is
// shown is what unpacking would make of it.
#include "plinkard/package_list.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/entry_reader.h"
#include "package/format.h"
#include "package/package.h"
#include "platform/files.h"
#include "plinkard/outcome.h"

namespace plk::cli {
namespace {

using namespace plk::package;

// Lists a package by pulling events from EntryReader until one of them ends the walk. A header
// event prints the fields and starts a new count, data events add to it, and the entry's end
// prints the size and adds it to the total. Entries are printed as they are met, so those before a
// fault are already on out when the error goes to stderr. A malformed package gives kExitUnpack, a
// file that cannot be opened or read kExitFailed.
constexpr const char* kFieldNames[] = {"Field1", "Field2",    "PackageKey", "Field4",
                                       "Field5", "EntryName", "Field7"};
// Names and fields are paired by index; this checks only that the counts agree, so a change of
// order in kFields must be made here by hand.
static_assert(std::size(kFieldNames) == std::size(kFields));

constexpr std::size_t kBufferSize = 64 * 1024;

// Takes the field at its full width, since it is padded with spaces and need not end in a NUL. A
// NUL inside it is kept and shown as \x00.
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
    std::fprintf(stderr, "plinkard: list: cannot open %s: %s\n", path, ErrnoReason().c_str());
    return kExitFailed;
  }
  std::vector<char> buffer(kBufferSize);
  EntryReader r(fd.Get(), buffer);

  int entries = 0;
  std::uint64_t data_total = 0;
  std::uint64_t data = 0;
  // Not cleared between entries: the data >= 2 test at the entry's end keeps bytes left from an
  // earlier entry from counting.
  unsigned char first[2] = {};  // the first two bytes of the data
  int extra = 0;
  for (;;) {
    switch (r.Next()) {
      case EntryReader::Event::kHeader: {
        PrintHeader(out, ++entries, r.EntryOffset(), r.Header());
        char header_data[kHeaderDataSize];
        HeaderDataOf(r.Header(), header_data);
        extra = ExtraCountOf(header_data);
        data = 0;
        break;
      }
      // PrintHeader has already shown EntryName.
      case EntryReader::Event::kName:
        break;
      case EntryReader::Event::kData: {
        const std::span<const char> piece = r.Piece();
        // The two bytes may come in separate pieces. After a piece of one byte, data is 1, so the
        // next piece's byte 0 goes to first[1]. This needs data to be raised only after the loop.
        for (std::size_t i = 0; data + i < 2 && i < piece.size(); ++i) {
          first[data + i] = static_cast<unsigned char>(piece[i]);
        }
        data += piece.size();
        break;
      }
      case EntryReader::Event::kEntryEnd:
        data_total += data;
        std::fprintf(out, "  data        %llu bytes%s\n", static_cast<unsigned long long>(data),
                     data >= 2 && first[0] == 0x1F && first[1] == 0x8B ? " (gzip)" : "");
        if (extra > 0) {
          std::fprintf(out,
                       "  note        Field7 counts %d extra records: unpacking keeps them as the "
                       "first bytes of the data\n",
                       extra);
        }
        break;
      case EntryReader::Event::kEnd:
        std::fprintf(out, "%d %s, %llu data bytes, %llu bytes in all\n", entries,
                     entries == 1 ? "entry" : "entries",
                     static_cast<unsigned long long>(data_total),
                     static_cast<unsigned long long>(r.Offset()));
        return kExitOk;
      case EntryReader::Event::kReadFailed:
        std::fprintf(stderr, "plinkard: list: cannot read %s: %s\n", path, ErrnoReason().c_str());
        return kExitFailed;
      // A header that fails was never counted, hence entries + 1; the faults further down concern
      // the entry already printed. After two good headers, a bad third is reported as entry 3, but
      // a bad trailer on the second as entry 2.
      case EntryReader::Event::kCutHeader:
        return Fault(path, entries + 1, r.EntryOffset(), "the package ends inside a header");
      case EntryReader::Event::kBadHeader:
        return Fault(path, entries + 1, r.EntryOffset(),
                     "these 140 bytes are not a package header");
      case EntryReader::Event::kBadName:
        return Fault(path, entries, r.EntryOffset(),
                     "unpacking refuses its EntryName as a file name");
      case EntryReader::Event::kCutData:
        return Fault(path, entries, r.EntryOffset(), "the package ends inside its data");
      case EntryReader::Event::kBadTrailer:
        return Fault(path, entries, r.EntryOffset(), "its trailer does not carry its PackageKey");
    }
  }
}

}  // namespace plk::cli
