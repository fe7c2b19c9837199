// Composing and recognising the package records.
#include "package/format.h"

#include <cstring>

namespace plk::package {

// Each field after the first gets a separator in the byte before it: column 39 goes to offset 45,
// with the separator at 44. The first field follows the opening directly, where a separator would
// overwrite the colon.
void ComposeHeader(const char* header_data, char* header) {
  std::memcpy(header, kHeaderOpen, kOpenSize);
  for (const Field& f : kFields) {
    if (f.offset > kOpenSize) header[f.offset - 1] = kFieldSeparator;
    std::memcpy(header + f.offset, header_data + f.column, f.width);
  }
  header[kHeaderSize - 1] = kClose;
}

bool IsValidHeader(const char* header) {
  if (std::memcmp(header, kHeaderOpen, kOpenSize) != 0) return false;
  for (const Field& f : kFields) {
    if (f.offset > kOpenSize && header[f.offset - 1] != kFieldSeparator) return false;
  }
  return std::memcmp(header + kFields[kField7].offset, kAcceptedCode, 2) == 0 &&
         header[kHeaderSize - 1] == kClose;
}

void HeaderDataOf(const char* header, char* header_data) {
  for (const Field& f : kFields) {
    std::memcpy(header_data + f.column, header + f.offset, f.width);
  }
}

void ListingHeaderData(const char* header, char* header_data) {
  HeaderDataOf(header, header_data);
  // Field7 ends in the extra count, so ExtraCountOf gives 0 for a listing line whatever the
  // package header said.
  std::memcpy(header_data + kFields[kField7].column, kListingField7, kFields[kField7].width);
}

int ExtraCountOf(const char* header_data) {
  const char* p = header_data + kExtraCountColumn;
  const char* end = p + kExtraCountWidth;
  while (p < end && *p == ' ') ++p;
  if (p < end && *p == '+') ++p;
  // Four blanks, or three and a "+", leave p at end; testing that first keeps the read inside the
  // field.
  if (p == end || *p < '0' || *p > '9') return -1;
  int count = 0;
  // At most four digits, so count cannot pass 9999; "3 45" gives 3.
  for (; p < end && *p >= '0' && *p <= '9'; ++p) count = count * 10 + (*p - '0');
  return count;
}

void ComposeExtraRecord(const char* text, std::size_t length, char* record) {
  // Without this cut the number of blanks below would wrap around; a length of 45 becomes 39 and
  // adds none.
  if (length > kExtraTextMax) length = kExtraTextMax;
  std::memcpy(record, text, length);
  std::memset(record + length, ' ', kExtraTextMax - length);
  record[kExtraTextMax] = '\n';
}

void ComposeTrailer(const char* key, char* trailer) {
  std::memcpy(trailer, kTrailerOpen, kOpenSize);
  std::memcpy(trailer + kOpenSize, key, kKeySize);
  trailer[kTrailerSize - 1] = kClose;
}

// The opening is not compared here: the caller must have found it with FindTrailer.
bool TrailerMatches(const char* trailer, const char* key) {
  return std::memcmp(trailer + kOpenSize, key, kKeySize) == 0 &&
         trailer[kTrailerSize - 1] == kClose;
}

}  // namespace plk::package

namespace plk {

std::ptrdiff_t FindTrailer(const char* bytes, std::size_t positions) {
  using package::kOpenSize;
  using package::kTrailerOpen;
  // memchr for the apostrophe, then the other four bytes: the data between
  // trailers is searched at memory speed.
  const char* p = bytes;
  const char* const end = bytes + positions;
  while (p < end) {
    const void* hit = std::memchr(p, kTrailerOpen[0], static_cast<std::size_t>(end - p));
    if (hit == nullptr) return -1;
    p = static_cast<const char*>(hit);
    // This reads up to four bytes beyond the last position, so the caller must hold them too.
    if (std::memcmp(p + 1, kTrailerOpen + 1, kOpenSize - 1) == 0) return p - bytes;
    ++p;
  }
  return -1;
}

// "A.TXT" padded to 20 gives 5, all blanks give 0. Text that fills the width gets no NUL here, so
// the caller must place one after it.
std::size_t TrimTrailingBlanks(char* text, std::size_t width) {
  while (width > 0 && text[width - 1] == ' ') text[--width] = '\0';
  return width;
}

}  // namespace plk
