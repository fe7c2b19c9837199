// Ctrl-C (and, on POSIX, SIGTERM) during a command that talks to the
// server. The handler only notes the signal and shuts the connection down
// (InterruptConnection), so the library's wait ends at once and the call
// under way fails and cleans up as after the server's close: a download
// leaves no partial file. The command then ends with 128 + the signal.
#pragma once

namespace plk::cli {

// Installs the handler; for the rest of the process's life.
void CatchInterrupts();

// 0, or the number of the signal that came (SIGINT for Ctrl-C).
int Interrupted();

}  // namespace plk::cli
