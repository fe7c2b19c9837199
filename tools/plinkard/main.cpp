// plinkard: the library's work from a script or a terminal.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "plinkard/command_line.h"
#include "plinkard/commands.h"
#include "plinkard/outcome.h"
#include "plinkard/summary.h"
#include "plinkard_version.h"

int main(int argc, char** argv) {
  using namespace plk::cli;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("plinkard " PLINKARD_VERSION_STRING "\n" PLINKARD_COPYRIGHT
                 "\nLicensed under the Apache License, Version 2.0.\n",
                 stdout);
      return kExitOk;
    }
  }
  Invocation inv;
  std::string error;
  switch (ParseCommandLine(argc, argv, &inv, &error)) {
    case ParseOutcome::kHelp:
      std::fputs(MainHelp().c_str(), stdout);
      return kExitOk;
    case ParseOutcome::kCommandHelp:
      std::fputs(CommandHelp(*inv.command).c_str(), stdout);
      return kExitOk;
    case ParseOutcome::kError:
      std::fprintf(stderr, "plinkard: %s (plinkard --help shows the usage)\n", error.c_str());
      return kExitUsage;
    case ParseOutcome::kRun:
      break;
  }
  if (const int e = OpenActivityLog(inv); e != kExitOk) return e;
  const auto started = std::chrono::steady_clock::now();
  const int status = inv.command->run(inv);
  if (inv.Has(kOptJson)) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fputs(SummaryJson(inv.command->name, status, seconds, LastStatusText()).c_str(), stdout);
  }
  std::fflush(stdout);
  return status;
}
