// User ids and passwords for the login and the dial-up link. A password is
// read from a file, standard input, the environment or a prompt, never from
// the command line.
#pragma once

#include <string>

#include "plinkard/command_line.h"

namespace plk::cli {

struct Login {
  std::string user;
  std::string password;
};

// The login of a command that connects: --user or $PLINKARD_USER; the
// password from --password-file (FILE, or - for standard input's first
// line) or $PLINKARD_PASSWORD, or else, when standard input is a terminal,
// typed at a prompt without echo. False, with the reason printed on stderr,
// when one of them is missing or unreadable, or the password file is one
// that others may read or write.
bool ReadLogin(const Invocation& inv, Login* login);

// The dial-up user name and password: --dial-user or $PLINKARD_DIAL_USER,
// --dial-password-file (FILE or -) or $PLINKARD_DIAL_PASSWORD; both may be
// absent (empty). False, reason printed, when the password file cannot be
// read or others may read or write it.
bool ReadDialLogin(const Invocation& inv, Login* login);

}  // namespace plk::cli
