// User ids and passwords for the login and the dial-up link. A password is
// read from a file or the environment, never from the command line.
#pragma once

#include <string>

#include "plinkard/command_line.h"

namespace plk::cli {

struct Login {
  std::string user;
  std::string password;
};

// The login of a command that connects: --user or $PLINKARD_USER, the
// password from --password-file or $PLINKARD_PASSWORD. False, with the
// reason printed on stderr, when one of them is missing or unreadable.
bool ReadLogin(const Invocation& inv, Login* login);

// The dial-up user name and password: --dial-user or $PLINKARD_DIAL_USER,
// --dial-password-file or $PLINKARD_DIAL_PASSWORD; both may be absent
// (empty). False, reason printed, when the password file cannot be read.
bool ReadDialLogin(const Invocation& inv, Login* login);

}  // namespace plk::cli
