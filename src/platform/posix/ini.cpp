// The ini file on POSIX: a small reader that behaves like the Windows profile
// reader in everything the library relies on.
#include "platform/ini.h"

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

namespace plk::platform {
namespace {

// Looks up one key in one section of an ini file by reading from the top and stopping at the first
// match. ReadIniString cleans each line, tracks whether it is inside the wanted section and hands
// the value found to CopyCut. Section and key names match without regard to case. Nothing is
// cached: each call opens and reads the file again.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Needs a non-empty out, since size() - 1 would wrap at zero; ReadIniString returns early for
// that. With 5 bytes of room "abcdef" becomes "abcd" and the result is 4.
std::size_t CopyCut(std::string_view text, std::span<char> out) {
  std::size_t n = text.size() < out.size() - 1 ? text.size() : out.size() - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = '\0';
  return n;
}

}  // namespace

std::size_t ReadIniString(const char* path, const char* section, const char* key,
                          std::span<char> value) {
  if (value.empty()) return 0;
  value[0] = '\0';
  if (path == nullptr || section == nullptr || key == nullptr) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string line;
  bool first_line = true;
  bool in_section = false;
  while (std::getline(in, line)) {
    std::string_view text(line);
    if (first_line && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    first_line = false;
    // getline strips only the newline, and Trim would stop at the carriage return of a CRLF file.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = Trim(text);
    if (text.empty() || text.front() == ';') continue;
    if (text.front() == '[') {
      std::size_t close = text.find(']');
      if (close == std::string_view::npos) continue;
      // Only the first section of the name counts.
      if (in_section) return 0;
      // For "[ Main ]" close is 7, so six characters are taken and trimmed to "Main".
      in_section = SameName(Trim(text.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !SameName(Trim(text.substr(0, eq)), key)) continue;
    std::string_view found = Trim(text.substr(eq + 1));
    // A value in matching quotes loses them.
    if (found.size() >= 2 && (found.front() == '"' || found.front() == '\'') &&
        found.back() == found.front()) {
      found = found.substr(1, found.size() - 2);
    }
    // A key with an empty value also gives 0, the same as a missing key.
    return CopyCut(found, value);
  }
  return 0;
}

}  // namespace plk::platform
