// The TLS settings of plinkard.ini and of a command-line host.
#include "net/tls_settings.h"

#include <cstring>
#include <span>

#include "platform/ini.h"
#include "state/library_state.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

TlsSettings g_for_all;
bool g_for_all_set = false;

constexpr char kSectionPrefix[] = "tls:";
// Room for the prefix and the longest address a job may be given; a longer
// name finds no section.
constexpr std::size_t kSectionSize = sizeof kSectionPrefix + 256;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
  }
  return *a == *b;
}

// One value of the section, refused when it does not fit dst whole.
bool ReadValue(const char* ini_path, const char* section, const char* key, std::span<char> dst) {
  // One byte more than dst holds: a value that fills it was cut.
  char value[platform::kMaxPathLength + 2];
  static_assert(sizeof value > kTlsPathSize && sizeof value > kTlsNameSize);
  const std::size_t n =
      platform::ReadIniString(ini_path, section, key, std::span(value, dst.size() + 1));
  if (n >= dst.size()) {
    dst[0] = '\0';
    return false;
  }
  std::memcpy(dst.data(), value, n + 1);
  return true;
}

}  // namespace

bool ReadTlsSettings(const char* ini_path, const char* name, TlsSettings* out,
                     const char** bad_key) {
  *out = TlsSettings{};
  *bad_key = "";
  char section[kSectionSize];
  if (std::strlen(name) + sizeof kSectionPrefix > sizeof section) return true;
  FormatText(section, "%s%s", kSectionPrefix, name);

  char flag[8];
  if (!ReadValue(ini_path, section, "TLS", flag)) {
    *bad_key = "TLS";
    return false;
  }
  if (flag[0] == '\0' || SameNoCase(flag, "no") || SameNoCase(flag, "off") ||
      SameNoCase(flag, "false") || SameNoCase(flag, "0")) {
    return true;
  }
  if (!SameNoCase(flag, "yes") && !SameNoCase(flag, "on") && !SameNoCase(flag, "true") &&
      !SameNoCase(flag, "1")) {
    // A value nobody can read as off or on must not fall back to sending
    // the password in the clear.
    *bad_key = "TLS";
    return false;
  }
  struct Field {
    const char* key;
    std::span<char> dst;
  };
  const Field fields[] = {
      {"CAFile", out->ca_file},         {"CrlFile", out->crl_file},
      {"ServerName", out->server_name}, {"ClientCert", out->client_cert},
      {"ClientKey", out->client_key},   {"KeyPasswordFile", out->key_password_file},
  };
  for (const Field& f : fields) {
    if (!ReadValue(ini_path, section, f.key, f.dst)) {
      *bad_key = f.key;
      return false;
    }
  }
  out->enabled = true;
  return true;
}

bool ReadTlsSection(const char* ini_path, const char* name, TlsSettings* out) {
  const char* bad_key = "";
  if (ReadTlsSettings(ini_path, name, out, &bad_key)) return true;
  g_state.ErrorCode = 0;
  char section[kSectionSize + 2];
  FormatText(section, "[%s%s]", kSectionPrefix, name);
  SetErrorText<Msg::kTlsSettings>(section, bad_key);
  return false;
}

void SetTlsForAllConnections(const TlsSettings* settings) {
  if (settings == nullptr) {
    g_for_all_set = false;
    g_for_all = TlsSettings{};
    return;
  }
  g_for_all = *settings;
  g_for_all_set = true;
}

const TlsSettings* TlsForAllConnections() { return g_for_all_set ? &g_for_all : nullptr; }

bool ReadKeyPassword(const char* path, char* password, std::size_t size) {
  if (size == 0) return false;
  password[0] = '\0';
  platform::FileDescriptor fd(platform::OpenFile(path, platform::kOpenRead));
  if (!fd.Valid()) return false;
  // The whole first line must fit, with one byte to tell it did.
  std::size_t got = 0;
  bool ended = false;
  while (got < size) {
    const std::int64_t n = platform::ReadFile(fd.Get(), password + got, size - got);
    if (n < 0) {
      WipeSecret(password, size);
      return false;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (std::memchr(password, '\n', got) != nullptr) break;
  }
  std::size_t line = 0;
  while (line < got && password[line] != '\n' && password[line] != '\r') ++line;
  if (line >= size || (line == got && !ended)) {
    WipeSecret(password, size);
    return false;
  }
  WipeSecret(password + line, size - line);
  return true;
}

void WipeSecret(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace plk
