// plinkard-server as the benchmarks run it: in this process, as the tests
// run it, with the one user the benchmarks log in as.
#pragma once

#include <filesystem>

#include "plinkard-server/server.h"

namespace plk::bench {

// Starts *server on a free port of 127.0.0.1 with root as its folder, the
// user "bench" (password "bench") in dir/users and its log in
// dir/server.log. A failure ends the process.
void StartServer(server::Server* server, const std::filesystem::path& dir,
                 const std::filesystem::path& root, const server::Faults& faults = {});

// The same with the rest of the settings (faults, TLS, limits) from base.
void StartServer(server::Server* server, const std::filesystem::path& dir,
                 const std::filesystem::path& root, server::Config base);

}  // namespace plk::bench
