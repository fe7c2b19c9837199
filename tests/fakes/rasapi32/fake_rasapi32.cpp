// A remote-access library for the dial-up tests, loaded by the library under
// test as "Rasapi32.dll" through the platform's loader. It plays the service
// from three files in the current directory (each test has its own):
//
//   rasfake.ctl    written by the test, read on every call; "key=value" lines:
//     up=S,S,...          connections that exist before the first call, with
//                         their states (8192 is connected)
//     enum_result=N       RasEnumConnectionsA fails with N
//     enum_count=N        ... or succeeds but reports N connections
//     status_result=N     RasGetConnectStatusA fails with N
//     dial_result=N       RasDialA fails with N (0: the line comes up)
//     dial_sets_handle=0  a failing RasDialA leaves the handle null (default:
//                         it hands out a half-made connection)
//     error_text=T        RasGetErrorStringA's text (default "fake error N")
//     error_result=N      RasGetErrorStringA fails with N, writing nothing
//     error_unterminated=1  ... or fills the whole buffer with no NUL
//     hangup_result=N     RasHangUpA fails with N
//     hangup_linger=N     after a hang-up the connection still answers N
//                         status queries (-1: it never goes away)
//   rasfake.conns  the service's connections, kept across loads: one line
//                  "id state live linger" each
//   rasfake.log    one line per event, appended: "load", "unload" and each
//                  call with what it received, read from the records at the
//                  platform's byte offsets
//
// Which of the five functions are exported is decided when the library is
// linked: the build makes one variant per missing function.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dynlib.h"

namespace {

using Dword = std::uint32_t;

constexpr Dword kErrorInvalidHandle = 6;
constexpr Dword kErrorBufferTooSmall = 603;
constexpr Dword kErrorInvalidSize = 632;
constexpr Dword kConnected = 8192;

// The platform's record layouts, packed to 4 bytes.
constexpr std::size_t kHandleSize = sizeof(void*);
constexpr std::size_t kConnHandleOffset = 4;
constexpr std::size_t kConnEntryOffset = 4 + kHandleSize;
constexpr std::size_t kConnSize = (4 + kHandleSize + 257 + 17 + 129 + 3) / 4 * 4;
constexpr std::size_t kStatusSize = 160;
constexpr std::size_t kStatusStateOffset = 4;
constexpr std::size_t kStatusErrorOffset = 8;
constexpr std::size_t kDialSize = 1052;

struct DialField {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
constexpr DialField kDialFields[] = {
    {"entry", 4, 257},  {"phone", 261, 129},    {"callback", 390, 129},
    {"user", 519, 257}, {"password", 776, 257}, {"domain", 1033, 16},
};

void Journal(const std::string& line) {
  if (std::FILE* f = std::fopen("rasfake.log", "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The current directory is the test's; a load at process exit may find none.
struct LoadJournal {
  LoadJournal() { Journal("load"); }
  ~LoadJournal() { Journal("unload"); }
} g_load_journal;

std::string Control(const char* key) {
  std::string result;
  std::FILE* f = std::fopen("rasfake.ctl", "rb");
  if (f == nullptr) return result;
  const std::string prefix = std::string(key) + "=";
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.compare(0, prefix.size(), prefix) == 0) result = l.substr(prefix.size());
  }
  std::fclose(f);
  return result;
}

long ControlNumber(const char* key, long fallback) {
  const std::string v = Control(key);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

struct Connection {
  long id;
  long state;
  long live;    // 0 once hung up
  long linger;  // status answers left after the hang-up; -1 for ever
};

std::vector<Connection> LoadConnections() {
  std::vector<Connection> conns;
  if (std::FILE* f = std::fopen("rasfake.conns", "rb")) {
    Connection c;
    while (std::fscanf(f, "%ld %ld %ld %ld", &c.id, &c.state, &c.live, &c.linger) == 4) {
      conns.push_back(c);
    }
    std::fclose(f);
    return conns;
  }
  const std::string up = Control("up");
  long id = 1;
  for (const char* p = up.c_str(); *p != '\0';) {
    char* end = nullptr;
    const long state = std::strtol(p, &end, 10);
    if (end == p) break;
    conns.push_back({id++, state, 1, 0});
    p = *end == ',' ? end + 1 : end;
  }
  return conns;
}

void SaveConnections(const std::vector<Connection>& conns) {
  if (std::FILE* f = std::fopen("rasfake.conns", "wb")) {
    for (const Connection& c : conns) {
      std::fprintf(f, "%ld %ld %ld %ld\n", c.id, c.state, c.live, c.linger);
    }
    std::fclose(f);
  }
}

long NextId(const std::vector<Connection>& conns) {
  long next = 1;
  for (const Connection& c : conns) next = c.id >= next ? c.id + 1 : next;
  return next;
}

// Handles are the connection's id in a pointer-sized value, never null.
void* HandleOf(long id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id) << 4); }
long IdOf(const void* handle) {
  return static_cast<long>(reinterpret_cast<std::uintptr_t>(handle) >> 4);
}

Dword ReadDword(const unsigned char* p) {
  Dword v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string Text(const char* p) {
  if (p == nullptr) return "null";
  std::string text = "[";
  text += p;
  text += "]";
  return text;
}

std::string Number(unsigned long long n) { return std::to_string(n); }

std::size_t Length(const char* text, std::size_t max) {
  std::size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

bool AllZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" {

Dword PLK_SYSTEM_CALL RasEnumConnectionsA(void* buffer, Dword* size, Dword* count) {
  auto* b = static_cast<unsigned char*>(buffer);
  const Dword dw_size = b != nullptr ? ReadDword(b) : 0;
  const Dword in_size = size != nullptr ? *size : 0;
  Journal("RasEnumConnectionsA size=" + Number(in_size) + " dwSize=" + Number(dw_size) +
          " zero=" + Number(b != nullptr && in_size >= 4 && AllZero(b + 4, in_size - 4)));
  if (b == nullptr || size == nullptr || count == nullptr) return 87;
  if (dw_size != kConnSize) return kErrorInvalidSize;
  if (const long forced = ControlNumber("enum_result", 0)) return static_cast<Dword>(forced);

  std::vector<Connection> live;
  for (const Connection& c : LoadConnections()) {
    if (c.live) live.push_back(c);
  }
  const std::size_t needed = live.size() * kConnSize;
  if (needed > in_size) {
    *size = static_cast<Dword>(needed);
    *count = static_cast<Dword>(live.size());
    return kErrorBufferTooSmall;
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    unsigned char* record = b + i * kConnSize;
    const Dword record_size = kConnSize;
    std::memcpy(record, &record_size, sizeof record_size);
    void* handle = HandleOf(live[i].id);
    std::memcpy(record + kConnHandleOffset, &handle, sizeof handle);
    std::snprintf(reinterpret_cast<char*>(record + kConnEntryOffset), 257, "entry%ld", live[i].id);
  }
  *size = static_cast<Dword>(needed);
  *count = static_cast<Dword>(ControlNumber("enum_count", static_cast<long>(live.size())));
  return 0;
}

Dword PLK_SYSTEM_CALL RasGetConnectStatusA(void* handle, void* status) {
  auto* s = static_cast<unsigned char*>(status);
  const Dword dw_size = s != nullptr ? ReadDword(s) : 0;
  Journal("RasGetConnectStatusA h=" + Number(IdOf(handle)) + " dwSize=" + Number(dw_size));
  if (s == nullptr) return 87;
  if (dw_size != kStatusSize) return kErrorInvalidSize;
  if (const long forced = ControlNumber("status_result", 0)) return static_cast<Dword>(forced);

  std::vector<Connection> conns = LoadConnections();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Connection& c = conns[i];
    if (handle == nullptr || c.id != IdOf(handle)) continue;
    if (!c.live) {
      if (c.linger == 0) {
        conns.erase(conns.begin() + static_cast<long>(i));
        SaveConnections(conns);
        return kErrorInvalidHandle;
      }
      if (c.linger > 0) --c.linger;
      SaveConnections(conns);
    }
    const Dword state = static_cast<Dword>(c.state);
    const Dword error = 0;
    std::memcpy(s + kStatusStateOffset, &state, sizeof state);
    std::memcpy(s + kStatusErrorOffset, &error, sizeof error);
    return 0;
  }
  return kErrorInvalidHandle;
}

Dword PLK_SYSTEM_CALL RasDialA(void* extensions, const char* phone_book, void* params,
                               Dword notifier_kind, void* notifier, void** connection) {
  auto* p = static_cast<unsigned char*>(params);
  std::string line =
      "RasDialA ext=" + std::string(extensions ? "set" : "null") + " book=" + Text(phone_book);
  if (p == nullptr) {
    Journal(line + " params=null");
    return 87;
  }
  const Dword dw_size = ReadDword(p);
  line += " dwSize=" + Number(dw_size);
  if (dw_size != kDialSize) {
    Journal(line);
    return kErrorInvalidSize;
  }
  // Every byte that no named text occupies must be zero.
  bool rest_zero = AllZero(p + 1049, kDialSize - 1049);
  for (const DialField& f : kDialFields) {
    const char* text = reinterpret_cast<const char*>(p + f.offset);
    const std::size_t len = Length(text, f.size);
    line += std::string(" ") + f.name + "=[" + std::string(text, len) + "]";
    if (len == f.size) {
      line += "(unterminated)";
    } else if (!AllZero(p + f.offset + len, f.size - len)) {
      rest_zero = false;
    }
  }
  line += " rest_zero=" + Number(rest_zero) + " kind=" + Number(notifier_kind) +
          " notifier=" + (notifier ? "set" : "null") + " out=" + (connection ? "set" : "null");
  Journal(line);
  if (connection == nullptr) return 87;

  const long result = ControlNumber("dial_result", 0);
  std::vector<Connection> conns = LoadConnections();
  if (result == 0 || ControlNumber("dial_sets_handle", 1) != 0) {
    const long id = NextId(conns);
    conns.push_back({id, result == 0 ? static_cast<long>(kConnected) : 0, 1, 0});
    SaveConnections(conns);
    *connection = HandleOf(id);
  }
  return static_cast<Dword>(result);
}

Dword PLK_SYSTEM_CALL RasGetErrorStringA(unsigned int error, char* text, Dword size) {
  Journal("RasGetErrorStringA error=" + Number(error) + " size=" + Number(size));
  if (text == nullptr || size == 0) return 87;
  if (const long forced = ControlNumber("error_result", 0)) return static_cast<Dword>(forced);
  if (ControlNumber("error_unterminated", 0) != 0) {
    std::memset(text, 'Z', size);
    return 0;
  }
  std::string message = Control("error_text");
  if (message.empty()) message = "fake error " + Number(error);
  std::snprintf(text, size, "%s", message.c_str());
  return 0;
}

Dword PLK_SYSTEM_CALL RasHangUpA(void* handle) {
  Journal("RasHangUpA h=" + Number(IdOf(handle)));
  if (const long forced = ControlNumber("hangup_result", 0)) return static_cast<Dword>(forced);
  std::vector<Connection> conns = LoadConnections();
  for (Connection& c : conns) {
    if (handle != nullptr && c.id == IdOf(handle) && c.live) {
      c.live = 0;
      c.linger = ControlNumber("hangup_linger", 0);
      SaveConnections(conns);
      return 0;
    }
  }
  return kErrorInvalidHandle;
}

}  // extern "C"
