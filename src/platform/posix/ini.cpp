// The ini file on POSIX: a small reader that behaves like the Windows profile
// reader in everything the library relies on.
#include "platform/ini.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/files.h"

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

// The text of the file an IniSnapshot holds, and its path; empty when none
// does. Only the host's thread reads the ini file.
std::string g_held_text;
char g_held_path[kMaxPathLength + 1] = {};

std::size_t ReadFrom(std::istream& in, const char* section, const char* key,
                     std::span<char> value) {
  std::string line;
  bool first_line = true;
  bool in_section = false;
  while (std::getline(in, line)) {
    std::string_view text(line);
    if (first_line && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    first_line = false;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = Trim(text);
    if (text.empty() || text.front() == ';') continue;
    if (text.front() == '[') {
      std::size_t close = text.find(']');
      if (close == std::string_view::npos) continue;
      // Only the first section of the name counts.
      if (in_section) return 0;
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
    return CopyCut(found, value);
  }
  return 0;
}

}  // namespace

std::size_t ReadIniString(const char* path, const char* section, const char* key,
                          std::span<char> value) {
  if (value.empty()) return 0;
  value[0] = '\0';
  if (path == nullptr || section == nullptr || key == nullptr) return 0;
  if (g_held_path[0] != '\0' && std::strcmp(path, g_held_path) == 0) {
    std::istringstream held(g_held_text);
    return ReadFrom(held, section, key, value);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  return ReadFrom(in, section, key, value);
}

IniSnapshot::IniSnapshot(const char* path) {
  if (path == nullptr || g_held_path[0] != '\0' || std::strlen(path) > kMaxPathLength) return;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > kIniSnapshotMax) return;
  // One byte more than the size: a file that grew since is not held cut.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (in.bad() || got > static_cast<std::size_t>(size)) return;
  text.resize(got);
  g_held_text.swap(text);
  std::strcpy(g_held_path, path);
  held_ = true;
}

IniSnapshot::~IniSnapshot() {
  if (!held_) return;
  g_held_path[0] = '\0';
  g_held_text.clear();
  g_held_text.shrink_to_fit();
}

}  // namespace plk::platform
