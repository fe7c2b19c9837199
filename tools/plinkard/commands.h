// The subcommands of plinkard: each runs one piece of the library's work and
// returns the exit status.
#pragma once

#include "plinkard/command_line.h"

namespace plk::cli {

// Names the activity log when --log was given. The exit status: 0, or
// kExitFailed when the log cannot be opened.
int OpenActivityLog(const Invocation& inv);

}  // namespace plk::cli
