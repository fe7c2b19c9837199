// Small package and InfoFile fixtures, composed here independently of the
// library's own layout code, so that a wrong offset there shows as a
// mismatch here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "support/test_dir.h"

namespace plk::test {

// A fresh directory per test; file faults are switched off again whatever
// the test did (the reset of every test seam does it).
class PackageTestBase : public TempDirTest {};

inline std::string Pad(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

struct HeaderFields {
  std::string field1 = "SENDER";
  std::string field2 = "RECEIVER";
  std::string key = "KEY00000000001";  // 14 characters
  std::string field4 = "F4";
  std::string field5 = "F5";
  std::string name = "INV0001";
  std::string field7 = "CC0000";
};

// The 128 characters of header data.
inline std::string HeaderData(const HeaderFields& f) {
  return Pad(f.field1, 39) + Pad(f.field2, 39) + Pad(f.key, 14) + Pad(f.field4, 4) +
         Pad(f.field5, 6) + Pad(f.name, 20) + Pad(f.field7, 6);
}

inline std::string PackageHeader(const HeaderFields& f) {
  return "'KVH:" + Pad(f.field1, 39) + ";" + Pad(f.field2, 39) + ";" + Pad(f.key, 14) + ";" +
         Pad(f.field4, 4) + ";" + Pad(f.field5, 6) + ";" + Pad(f.name, 20) + ";" +
         Pad(f.field7, 6) + "'";
}

inline std::string Trailer(const std::string& key) { return "'KVT:" + Pad(key, 14) + "'"; }

// One package entry as unpacking accepts it.
inline std::string PackageEntry(const HeaderFields& f, const std::string& data) {
  return PackageHeader(f) + data + Trailer(f.key);
}

inline HeaderFields Named(const std::string& name, const std::string& key = "KEY00000000001") {
  HeaderFields f;
  f.name = name;
  f.key = key;
  return f;
}

// An InfoFile entry: entry line, extra lines, separator line.
inline std::string InfoEntry(const HeaderFields& f, const std::string& path,
                             const std::vector<std::string>& extra_lines = {},
                             const std::string& separator = "*") {
  std::string s = HeaderData(f) + path + "\r\n";
  for (const std::string& x : extra_lines) s += "$" + x + "\r\n";
  return s + separator + "\r\n";
}

// A listing line for a written file.
inline std::string ListingLine(HeaderFields f, const std::string& path) {
  f.field7 = "CC0000";
  return HeaderData(f) + path + "\r\n";
}

// dir + the platform's separator + name, as the library composes paths.
inline std::string Joined(const std::string& dir, const std::string& name) {
  return dir + platform::kPathSeparator + name;
}

// The path that completes the listing's last line (after its 128
// characters of header data, without CR LF); "" when it has none.
inline std::string LastListedPath(const std::string& listing) {
  if (listing.size() < 2 || listing.compare(listing.size() - 2, 2, "\r\n") != 0) return "";
  const std::size_t begin = listing.rfind("\r\n", listing.size() - 3);
  const std::size_t line = begin == std::string::npos ? 0 : begin + 2;
  if (listing.size() - 2 - line <= 128) return "";
  return listing.substr(line + 128, listing.size() - 2 - line - 128);
}

// Whether path is the temporary file of an entry unpacked in dir:
// dir, separator, ".<pid>-<n>.entry".
inline bool IsEntryTemp(const std::string& path, const std::string& dir) {
  const std::string head = Joined(dir, ".");
  const std::string tail = ".entry";
  if (path.size() < head.size() + tail.size() + 3 || path.compare(0, head.size(), head) != 0 ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string middle = path.substr(head.size(), path.size() - head.size() - tail.size());
  const std::size_t dash = middle.find('-');
  return dash != std::string::npos && dash > 0 && dash + 1 < middle.size() &&
         middle.find_first_not_of("0123456789-") == std::string::npos &&
         middle.find('-', dash + 1) == std::string::npos;
}

// The C library's text for an error number, as the library embeds it.
inline std::string ErrnoString(int e) {
  char buf[256];
  platform::ErrnoText(e, buf, sizeof buf);
  return buf;
}

// prefix and a number ("F" and 7 give "F7").
inline std::string Numbered(const char* prefix, unsigned long long n) {
  return std::string(prefix).append(std::to_string(n));
}

inline std::string SeededBytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string ErrorText() { return g_state.ErrorText; }
inline void SetErrorTextTo(const char* s) {
  std::snprintf(g_state.ErrorText, kErrorTextSize, "%s", s);
}

// Whether ErrorText is text or, with prefix_only, begins with it (the rest
// being the system's text for an error number).
inline ::testing::AssertionResult ErrorTextIs(const std::string& text, bool prefix_only) {
  const std::string got = ErrorText();
  if (prefix_only ? got.starts_with(text) : got == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "ErrorText is \"" << got << "\", not " << (prefix_only ? "beginning with " : "") << "\""
         << text << "\"";
}

// call()'s result with the file faults armed at these byte budgets (-1:
// off); both are off again when it returns.
template <typename Call>
int WithFileFaults(std::int64_t write_fault, std::int64_t read_fault, Call call) {
  platform::InjectWriteFault(write_fault);
  platform::InjectReadFault(read_fault);
  const int r = call();
  platform::InjectWriteFault(-1);
  platform::InjectReadFault(-1);
  return r;
}

}  // namespace plk::test
