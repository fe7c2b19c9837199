// The ini file on Windows: the system's profile reader.
#include "platform/ini.h"

#include <windows.h>

namespace plk::platform {

std::size_t ReadIniString(const char* path, const char* section, const char* key,
                          std::span<char> value) {
  if (value.empty()) return 0;
  value[0] = '\0';
  if (path == nullptr || section == nullptr || key == nullptr) return 0;
  return GetPrivateProfileStringA(section, key, "", value.data(), static_cast<DWORD>(value.size()),
                                  path);
}

// The system's profile reader reads the file itself, whatever is held here.
IniSnapshot::IniSnapshot(const char*) {}
IniSnapshot::~IniSnapshot() = default;

}  // namespace plk::platform
