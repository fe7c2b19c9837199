// The --json summary.
#include "plinkard/summary.h"

#include <cstdio>

namespace plk::cli {

Summary& CommandSummary() {
  static Summary summary;
  return summary;
}

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (c == 0xED && byte(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
  if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
  return n;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = Utf8Length(text, i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    }
  }
  return out + "\"";
}

std::string SummaryJson(const char* command, int exit_status, double seconds,
                        const std::string& status) {
  const Summary& s = CommandSummary();
  std::string json =
      "{\"command\":" + JsonString(command) + ",\"exit\":" + std::to_string(exit_status);
  if (s.called) json += ",\"result\":" + std::to_string(s.result);
  json += ",\"status\":" + JsonString(status);
  json += ",\"files\":[";
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    if (i != 0) json += ',';
    json += JsonString(s.files[i]);
  }
  json += ']';
  if (s.bytes >= 0) json += ",\"bytes\":" + std::to_string(s.bytes);
  char took[32];
  std::snprintf(took, sizeof took, "%.3f", seconds);
  json += ",\"seconds\":";
  json += took;
  return json + "}\n";
}

}  // namespace plk::cli
