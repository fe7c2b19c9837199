// The user's configuration folder on Windows: the roaming application data.
#include "plinkard/config_path.h"

#include <cstdlib>

namespace plk::cli {

std::string UserIniFile() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || appdata[0] == '\0') return "";
  return std::string(appdata) + "\\plinkard\\plinkard.ini";
}

}  // namespace plk::cli
