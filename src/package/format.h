// The package, InfoFile and info-listing layouts, in one place for the packer
// and the unpacker: every offset and size below exists only here.
//
// Header data: 128 characters of seven fixed-width fields, the first columns
// of every InfoFile entry line and of every listing line. A package entry is
// a 140-byte header (the same fields between separators), its 40-byte extra
// records, the file's bytes and a 20-byte trailer that repeats the header's
// key. Nothing counts the entries or their lengths: the end of a file's bytes
// is found by searching for its trailer.
#pragma once

#include <cstddef>

namespace plk::package {

struct Field {
  std::size_t column;  // in the header data
  std::size_t width;
  std::size_t offset;  // in the package header; a separator stands before it
};

enum FieldIndex { kField1, kField2, kPackageKey, kField4, kField5, kEntryName, kField7 };

inline constexpr Field kFields[] = {
    {0, 39, 5},   {39, 39, 45},   {78, 14, 85},  {92, 4, 100},
    {96, 6, 105}, {102, 20, 112}, {122, 6, 133},
};

inline constexpr std::size_t kHeaderDataSize = 128;
inline constexpr std::size_t kHeaderSize = 140;
inline constexpr std::size_t kTrailerSize = 20;
inline constexpr std::size_t kKeySize = 14;
inline constexpr std::size_t kEntryNameSize = 20;
inline constexpr std::size_t kExtraRecordSize = 40;
inline constexpr std::size_t kExtraTextMax = kExtraRecordSize - 1;  // before its LF

inline constexpr char kHeaderOpen[] = "'KVH:";  // at offset 0
inline constexpr char kTrailerOpen[] = "'KVT:";
inline constexpr std::size_t kOpenSize = 5;
inline constexpr char kFieldSeparator = ';';
inline constexpr char kClose = '\'';           // last byte of header and trailer
inline constexpr char kAcceptedCode[] = "CC";  // Field7Code that unpacking accepts
inline constexpr char kListingField7[] = "CC0000";
inline constexpr std::size_t kExtraCountColumn = 124;  // last 4 characters of Field7
inline constexpr std::size_t kExtraCountWidth = 4;

// InfoFile and list lines.
inline constexpr std::size_t kLineBufferSize = 4096;  // a line of up to 4095 bytes
inline constexpr std::size_t kExtraLineMax = 42;      // "$", 39 characters, CR LF
inline constexpr char kExtraLineMark = '$';
inline constexpr char kSeparatorMark = '*';
inline constexpr char kEndLine[] = "<<EOF>>";
inline constexpr std::size_t kEndLineSize = 7;
inline constexpr std::size_t kEntryPathMax = 127;   // InfoFile and list paths
inline constexpr std::size_t kUnpackPathMax = 125;  // listing path + CR LF + NUL = 128

// A trailer is searched for once per position; the bytes of a stretch where a
// trailer could still begin but not end are carried into the next read.
inline constexpr std::size_t kTrailerCarry = kTrailerSize - 1;

constexpr bool LayoutIsConsistent() {
  std::size_t column = 0;
  std::size_t offset = kOpenSize;
  for (const Field& f : kFields) {
    if (f.column != column || f.offset != offset) return false;
    column += f.width;
    offset += f.width + 1;
  }
  return column == kHeaderDataSize && offset == kHeaderSize &&
         kFields[kPackageKey].width == kKeySize && kFields[kEntryName].width == kEntryNameSize &&
         kFields[kField7].column + kFields[kField7].width == kExtraCountColumn + kExtraCountWidth &&
         kOpenSize + kKeySize + 1 == kTrailerSize;
}
static_assert(LayoutIsConsistent(), "fields, separators and sizes must add up");

// The 140-byte header for 128 characters of header data.
void ComposeHeader(const char* header_data, char* header);

// Whether 140 bytes form a header that unpacking accepts: its opening, the
// six separators, Field7Code "CC" and the closing apostrophe. No other byte
// is looked at.
bool IsValidHeader(const char* header);

// The 128 characters of header data that a package header carries.
void HeaderDataOf(const char* header, char* header_data);

// The 128 characters of header data that a listing line starts with, taken
// from a package header, Field7 reading "CC0000".
void ListingHeaderData(const char* header, char* header_data);

// ExtraCount from the header data: the four characters read as a decimal
// number, leading blanks skipped, then an optional "+", reading stopping at
// the first character that is not a digit. -1 when no digit comes first (a
// "-" sign included).
int ExtraCountOf(const char* header_data);

// The 40-byte extra record: text (at most 39 characters), blanks, LF.
void ComposeExtraRecord(const char* text, std::size_t length, char* record);

// The 20-byte trailer for a 14-byte key.
void ComposeTrailer(const char* key, char* trailer);

// Whether the 20 bytes at a found "'KVT:" carry the key and the apostrophe.
bool TrailerMatches(const char* trailer, const char* key);

}  // namespace plk::package

namespace plk {

// The first of `positions` positions, counted from the start of bytes, at
// which "'KVT:" begins, or -1. The caller lets it look only where a whole
// trailer fits into the bytes at hand.
std::ptrdiff_t FindTrailer(const char* bytes, std::size_t positions);

// Replaces blanks with NULs from the last of width characters backwards,
// stopping at the first other character; returns the remaining length.
std::size_t TrimTrailingBlanks(char* text, std::size_t width);

}  // namespace plk
