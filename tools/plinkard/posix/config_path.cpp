// The user's configuration folder on POSIX systems, as the XDG base
// directories have it.
#include "plinkard/config_path.h"

#include <cstdlib>

namespace plk::cli {

std::string UserIniFile() {
  // A relative XDG_CONFIG_HOME would name a different folder from every
  // working directory, so the XDG base directory rules have it ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/plinkard/plinkard.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/plinkard/plinkard.ini";
  return "";
}

}  // namespace plk::cli
