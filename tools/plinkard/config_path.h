// Where a user keeps the command-line host's plinkard.ini.
#pragma once

#include <string>

namespace plk::cli {

// $XDG_CONFIG_HOME/plinkard/plinkard.ini, else ~/.config/plinkard/plinkard.ini
// (on Windows %APPDATA%\plinkard\plinkard.ini); empty when the system tells
// no such folder. Whether the file is there is the caller's to ask.
std::string UserIniFile();

}  // namespace plk::cli
