// Running an external program (the gzip program) and waiting for it with a
// time-out, and where that program is looked for.
#pragma once

#include <cstddef>
#include <span>

namespace plk::platform {

// One program run in the two forms the backends start programs with.
// Windows hands command_line to CreateProcessA exactly as it stands: no
// quote is added or taken away, and its first word names the program.
// POSIX spawns argv[0] with the argument vector argv (null-terminated),
// never through a shell; an argv[0] without a '/' is looked for through
// PATH. The caller keeps both describing the same run.
struct ProgramCommand {
  const char* command_line;
  const char* const* argv;
};

enum class RunResult {
  kEnded,       // the process ended within the time-out (its exit code is not read)
  kNotStarted,  // no process could be started
  kWaitFailed,  // waiting for the process failed
  kTimedOut,    // still running at the time-out; it is left running
  kStopped,     // stop() said so while it ran: the process was ended
};

// Starts the program with the host's environment and current directory and
// waits up to timeout_ms for it to end. Windows: no inherited handles, no
// creation flags, start-up information zeroed apart from its size, both
// handles closed before returning. POSIX: only descriptors 0 to 2 reach the
// child where the C library can say so (glibc 2.34 and later); a child that
// outlives its time-out is reaped by a later RunProgram once it has ended,
// so at most a few ended children wait as zombies until then.
//
// For every result but kEnded the calling thread's last system error
// (GetLastError on Windows, errno on POSIX) tells why: the error of the
// start or of the wait, and for kTimedOut ERROR_TIMEOUT / ETIME.
//
// stop, when given, is asked about every 50 ms during the wait: once it
// says true the process is ended (SIGKILL; TerminateProcess), its end
// collected, and kStopped returned (EINTR / ERROR_CANCELLED).
RunResult RunProgram(const ProgramCommand& command, int timeout_ms, bool (*stop)() = nullptr);

// The gzip program the library runs, written into path. Windows: "gzip.exe"
// in place of the host program's file name on the host's command line
// (GetCommandLineA, cut as PathBesideCommandWord in platform/path_text.h
// says). POSIX: "gzip" beside the running executable when an executable
// file of that name is there, otherwise "gzip" alone, found through PATH.
// False, with path empty and the last system error set to a
// name-too-long error, when the path does not fit path.
bool GzipProgramPath(std::span<char> path);

// Sets name to value in the environment that programs started later
// inherit, or removes it when value is null. False when the system refused
// (last system error set). For test set-ups; the library itself never
// changes the host's environment.
bool SetInheritedEnvironment(const char* name, const char* value);

}  // namespace plk::platform
