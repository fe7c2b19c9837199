// Ctrl-C (and, on POSIX, SIGTERM) during a command that talks to the
// server. The handler only notes the signal and stops the call under way
// with fnCancel, as any host may, so the library's wait ends at once and
// the call cleans up as a stopped one does: a download leaves no partial
// file, and one that is being put in place is confirmed first. The command then ends with 128 + the signal.
#pragma once

namespace plk::cli {

// Installs the handler; for the rest of the process's life.
void CatchInterrupts();

// 0, or the number of the signal that came (SIGINT for Ctrl-C).
int Interrupted();

}  // namespace plk::cli
