// plinkard-server: a transfer server on the command line.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plinkard-server/notify.h"
#include "plinkard-server/options.h"
#include "plinkard-server/server.h"
#include "plinkard_version.h"

namespace {

// A signal handler gets no argument of its own, so it finds the server here; null while there is
// none to tell.
plk::server::Server* g_server = nullptr;

// Only hands the signal on: the server logs it and acts outside the handler.
void OnSignal(int number) {
  if (g_server != nullptr) g_server->Signal(number);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("plinkard-server " PLINKARD_VERSION_STRING "\n" PLINKARD_COPYRIGHT
                 "\nLicensed under the Apache License, Version 2.0.\n",
                 stdout);
      return 0;
    }
  }
  plk::server::Config config;
  std::string error;
  switch (plk::server::ParseCommandLine(argc, argv, &config, &error)) {
    case plk::server::ParseResult::kHelp:
      std::fputs(plk::server::HelpText(), stdout);
      return 0;
    case plk::server::ParseResult::kError:
      std::fprintf(stderr, "plinkard-server: %s (--help shows the usage)\n", error.c_str());
      return 2;
    case plk::server::ParseResult::kRun:
      break;
  }
  ::signal(SIGPIPE, SIG_IGN);
  plk::server::Server server;
  if (!server.Start(config, &error)) {
    std::fprintf(stderr, "plinkard-server: %s\n", error.c_str());
    // A service manager restarts on 1 (the address may come up later) and
    // not on 2, which no restart cures.
    return server.StartMayBeRetried() ? 1 : 2;
  }
  g_server = &server;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  std::printf("listening on %s\n", server.ListenAddress().c_str());
  std::fflush(stdout);
  // Under Type=notify the start is done only now, with the port bound: one
  // that cannot be bound is a failed start, not a running service.
  if (!plk::server::NotifyServiceManager("READY=1")) {
    std::fprintf(stderr, "plinkard-server: cannot tell the service manager it is ready: %s\n",
                 std::strerror(errno));
  }
  server.Run();
  plk::server::NotifyServiceManager("STOPPING=1");
  g_server = nullptr;
  return 0;
}
