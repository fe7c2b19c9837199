// What plinkard's exit status says, from the library's int result, and how
// a failure is reported on stderr.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plk::cli {

enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,    // the step at hand failed (-1), or a result of no other row
  kExitUsage = 2,     // bad command line, or no password where one is needed
  kExitNoData = 3,    // the server had no data (2 from a download)
  kExitUnpack = 4,    // -2 to -4, a positive result of unpacking; list: not a valid package
  kExitPack = 5,      // -5 to -8
  kExitLogin = 6,     // -9
  kExitIni = 7,       // -10, -11
  kExitConnect = 8,   // -20, or -1 while connecting
  kExitRead = 9,      // -21
  kExitSend = 10,     // -22
  kExitStopped = 11,  // a positive result of an upload: stopped by the server side
  // Interrupted once the file was whole at its output, before the server
  // was told: the output holds the new file, the server may offer it again.
  kExitNotConfirmed = 12,
  // Ctrl-C; in general 128 + the signal (143: SIGTERM).
  kExitInterrupted = 130,
};

// What the call that gave a result does, for the results whose meaning
// depends on it.
enum CallTraits : unsigned {
  kDownloads = 1u << 0,  // 2 means "no data"
  kUploads = 1u << 1,    // a positive result: the upload was stopped
  kUnpacks = 1u << 2,    // a positive result: a C library error number
  kConnects = 1u << 3,   // -1: connecting failed
};

int ExitFor(int result, unsigned traits);

// One row of the exit status table of --help (docs/tools.md has it too).
struct ExitRow {
  int status;
  const char* meaning;
  const char* results;  // the library results that give it
};
std::span<const ExitRow> ExitRows();

// Prints on stderr which step failed with which result and exit status,
// then the library's last status text (ErrorText) when there is one, and
// returns the exit status.
int ReportFailure(const char* command, const char* step, int result, unsigned traits);

// The library's last status text (ErrorText), its line ends cut off and its
// control characters escaped; empty when there is none.
std::string LastStatusText();

// The C library's text for the calling thread's errno, which every failed
// file call sets; read before anything else can change it.
std::string ErrnoReason();

// Prints on stderr that the command was interrupted and returns 128 + the
// signal's number.
int ReportInterrupted(const char* command, int signal_number);

// Whether the last download's status text says that the file is whole at its
// output but the server was not told ([S2019], [S2025]).
bool ReceivedButNotConfirmed();

// Prints on stderr that the command was interrupted after output had taken
// the whole file, before the server was told, and returns kExitNotConfirmed.
int ReportInterruptedNotConfirmed(const char* command, const std::string& output);

// The text with every control character written as \xNN, so that names
// from packages or servers cannot steer the terminal.
std::string Printable(std::string_view text);

}  // namespace plk::cli
