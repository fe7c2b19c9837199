#include "net/tls_name.h"

#include <cstdio>
#include <cstring>

#include "platform/sockets.h"

namespace plk {
namespace {

// What inet_addr gives for a text that is no address.
constexpr std::uint32_t kNotDotted = 0xFFFFFFFFu;

// Four decimal numbers from 0 to 255, as the certificate check reads an
// address: the address in network byte order, or false.
bool ReadDecimal(const char* text, std::uint32_t* address) {
  unsigned char parts[4];
  int part = 0;
  int value = -1;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = (value < 0 ? 0 : value * 10) + (*p - '0');
      if (value > 255) return false;
    } else if (*p == '.' || *p == '\0') {
      if (value < 0 || part == 4) return false;
      parts[part++] = static_cast<unsigned char>(value);
      value = -1;
      if (*p == '\0') break;
    } else {
      return false;
    }
  }
  if (part != 4) return false;
  std::memcpy(address, parts, 4);
  return true;
}

void CopyCut(std::span<char> out, const char* text) {
  if (out.empty()) return;
  std::size_t n = std::strlen(text);
  if (n >= out.size()) n = out.size() - 1;
  std::memcpy(out.data(), text, n);
  out[n] = '\0';
}

}  // namespace

void FormatDotted(std::uint32_t address, std::span<char, kDottedSize> out) {
  unsigned char b[4];
  std::memcpy(b, &address, 4);
  std::snprintf(out.data(), out.size(), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool NameToVerify(const char* server_name, const char* server, std::uint32_t connected,
                  std::span<char> out) {
  const bool named = server_name != nullptr && server_name[0] != '\0';
  const char* text = named ? server_name : server;
  std::uint32_t decimal = 0;
  const bool is_decimal = ReadDecimal(text, &decimal);
  const std::uint32_t system = platform::ParseDottedIPv4(text);
  if (!is_decimal && system == kNotDotted) {
    CopyCut(out, text);
    return true;
  }
  // The server text was read by the socket layer: what it connected to is
  // what the certificate must name.
  const std::uint32_t reading = named ? system : connected;
  if (!is_decimal || system == kNotDotted || decimal != reading) return false;
  char dotted[kDottedSize];
  FormatDotted(reading, dotted);
  CopyCut(out, dotted);
  return true;
}

}  // namespace plk
