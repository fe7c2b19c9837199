// The command line of plinkard: one table of options, one of subcommands,
// and the parse of argv into an Invocation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace plk::cli {

enum Option : unsigned {
  kOptLog,
  kOptUser,
  kOptPasswordFile,
  kOptServer,
  kOptSelector,
  kOptQualifier,
  kOptMode,
  kOptSftp,
  kOptGzip,
  kOptDir,
  kOptAvoid,
  kOptDial,
  kOptDialUser,
  kOptDialPasswordFile,
  kOptPhoneBook,
  kOptDomain,
  kOptTls,
  kOptCaFile,
  kOptCrlFile,
  kOptServerName,
  kOptClientCert,
  kOptClientKey,
  kOptKeyPasswordFile,
  kOptNoProgress,
  kOptIni,
  kOptJson,
  kOptQuiet,
  kOptVerbose,
  kOptHelp,
  kOptionCount
};

struct OptionInfo {
  const char* name;        // without the leading "--"
  const char* value_name;  // nullptr: a switch without a value
  int max_count;           // how often it may be given
  const char* help;
  char short_name = 0;  // "-q" for "--quiet"; 0: none
};

inline constexpr unsigned Bit(Option o) { return 1u << o; }

struct Invocation;
using Handler = int (*)(const Invocation&);

struct Command {
  const char* name;
  const char* arguments;  // the positional arguments, as usage shows them
  int min_args;
  int max_args;
  unsigned options;  // Bit() of every option the command takes
  const char* summary;
  const char* details;
  Handler run;
};

struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string> args;
  std::array<std::vector<std::string>, kOptionCount> values;
  std::array<int, kOptionCount> counts{};

  bool Has(Option o) const { return counts[o] > 0; }
  // The option's (last) value, or nullopt when it was not given.
  std::optional<std::string> Value(Option o) const {
    if (values[o].empty()) return std::nullopt;
    return values[o].back();
  }
};

const OptionInfo& SpecOf(Option o);

// The subcommand of that name, or nullptr.
const Command* FindCommand(const char* name);

enum class ParseOutcome { kRun, kHelp, kCommandHelp, kError };

// Reads argv: options may stand before or after the subcommand, "--" ends
// them, "--name=value" and "--name value" both work. On kError *error says
// why.
ParseOutcome ParseCommandLine(int argc, char** argv, Invocation* out, std::string* error);

// The program's --help and a subcommand's --help.
std::string MainHelp();
std::string CommandHelp(const Command& command);

// The command table, defined with the handlers.
const Command* Commands();
int CommandCount();

}  // namespace plk::cli
