// Reads keys from an arbitrary ini file with the POSIX ini reader and holds
// every answer against a plain reference reader of the same rules:
// section and key names without regard to ASCII case, blanks and tabs
// around names and values dropped, ';' lines are comments, LF or CR LF
// ends, a byte-order mark at the start ignored, a value in matching quotes
// loses them, a '[' line without ']' is no header, and the first section of
// the name is the only one searched. Also checks the count returned, the
// cut to the buffer and the terminator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dir.h"
#include "net/tls_settings.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

// The reference: the whole value found, or nothing.
bool Reference(const std::string& text, const std::string& section, const std::string& key,
               std::string* value) {
  std::vector<std::string> lines = Lines(text);
  if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0) lines[0].erase(0, 3);
  bool inside = false;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trimmed(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string::npos) continue;
      if (inside) return false;
      inside = Same(Trimmed(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inside) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || !Same(Trimmed(line.substr(0, eq)), key)) continue;
    std::string v = Trimmed(line.substr(eq + 1));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
      v = v.substr(1, v.size() - 2);
    }
    *value = v;
    return true;
  }
  return false;
}

// Names the file itself uses, so that odd spellings are asked for too: the
// first header's name and the first key of each line with a '='.
void NamesIn(const std::string& text, std::vector<std::pair<std::string, std::string>>* queries) {
  std::string section;
  for (const std::string& line : Lines(text)) {
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      section = Trimmed(line.substr(open + 1, close - open - 1));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && queries->size() < 12) {
      queries->push_back({section, Trimmed(line.substr(0, eq))});
    }
  }
}

[[noreturn]] void Fail(const std::string& what, const std::string& section,
                       const std::string& key) {
  std::fprintf(stderr, "ini oracle: %s for [%s] %s\n", what.c_str(), section.c_str(), key.c_str());
  std::abort();
}

// A [tls:NAME] section read as the library reads it, held against the
// reference: TLS on only for an on-word, every value whole or refused by the
// name of the first key that does not fit, never cut.
void CheckTlsSection(const std::string& text, const std::string& name) {
  plk::TlsSettings got{};
  const char* bad = "?";
  const bool ok = plk::ReadTlsSettings("plinkard.ini", name.c_str(), &got, &bad);
  const std::string section = "tls:" + name;
  std::string flag;
  Reference(text, section, "TLS", &flag);
  auto is = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (Same(flag, w)) return true;
    }
    return false;
  };
  if (flag.find('\0') != std::string::npos) return;  // the reader stops at a NUL
  if (flag.size() < 8 && (flag.empty() || is({"no", "off", "false", "0"}))) {
    if (!ok || got.enabled) Fail("TLS off read as on or refused", section, "TLS");
    return;
  }
  if (flag.size() >= 8 || !is({"yes", "on", "true", "1"})) {
    if (ok || std::string(bad) != "TLS") Fail("a TLS value that is neither taken", section, "TLS");
    return;
  }
  struct Field {
    const char* key;
    const char* value;
    std::size_t size;
  };
  const Field fields[] = {{"CAFile", got.ca_file, sizeof got.ca_file},
                          {"ServerName", got.server_name, sizeof got.server_name},
                          {"ClientCert", got.client_cert, sizeof got.client_cert},
                          {"ClientKey", got.client_key, sizeof got.client_key},
                          {"KeyPasswordFile", got.key_password_file, sizeof got.key_password_file}};
  std::string values[5];
  for (int i = 0; i < 5; ++i) {
    Reference(text, section, fields[i].key, &values[i]);
    if (values[i].find('\0') != std::string::npos) return;
    if (values[i].size() >= fields[i].size) {
      if (ok || std::string(bad) != fields[i].key) {
        Fail("a value too long was not refused", section, fields[i].key);
      }
      return;
    }
  }
  if (!ok) Fail(std::string("refused by ") + bad, section, "TLS");
  for (int i = 0; i < 5; ++i) {
    if (std::string(fields[i].value) != values[i]) {
      Fail("value differs from the reference", section, fields[i].key);
    }
  }
  if (!got.enabled) Fail("TLS on read as off", section, "TLS");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::size_t kSizes[] = {50, 1, 2, 3, 8, 50, 64, 256};
  const std::size_t buffer_size = kSizes[data[0] % 8];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  plk::fuzz::WriteBytes("plinkard.ini", data + 1, size - 1);
  if (!plk::platform::IsReadableFile("plinkard.ini")) Fail("not readable", "", "");

  std::vector<std::pair<std::string, std::string>> queries = {
      {"main", "PIA"}, {"main", "PLA"}, {"main", "TIA"}, {"main", "TLA"}};
  NamesIn(text, &queries);
  for (const auto& [section, key] : queries) {
    // Names with a NUL cannot be asked for through a C string.
    if (section.find('\0') != std::string::npos || key.find('\0') != std::string::npos) continue;
    std::vector<char> buffer(buffer_size + 1, '\x55');
    const std::size_t n = plk::platform::ReadIniString("plinkard.ini", section.c_str(), key.c_str(),
                                                       {buffer.data(), buffer_size});
    if (buffer[buffer_size] != '\x55') Fail("wrote past the buffer", section, key);
    if (n >= buffer_size) Fail("count beyond the buffer", section, key);
    if (buffer[n] != '\0') Fail("value not terminated at its count", section, key);
    std::string expected;
    if (!Reference(text, section, key, &expected)) expected.clear();
    expected = expected.substr(0, buffer_size - 1);
    if (std::string(buffer.data(), n) != expected) {
      Fail("value \"" + std::string(buffer.data(), n) + "\", the reference reads \"" + expected +
               "\"",
           section, key);
    }
    if (section.size() > 4 && section.size() < 200 && Same(section.substr(0, 4), "tls:")) {
      CheckTlsSection(text, section.substr(4));
    }
  }
  CheckTlsSection(text, "PIA");
  return 0;
}
