/*
 * Writes the one-user login file, points the server's paths and port at the benchmark's own
 * folder, and starts it. The overload taking faults wraps them in a default Config and delegates
 * to the other.
 */
#include "support/reference_server.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace plk::bench {

namespace fs = std::filesystem;

void StartServer(server::Server* server, const fs::path& dir, const fs::path& root,
                 const server::Faults& faults) {
  server::Config base;
  base.faults = faults;
  StartServer(server, dir, root, base);
}

void StartServer(server::Server* server, const fs::path& dir, const fs::path& root,
                 server::Config config) {
  {
    FILE* users = std::fopen((dir / "users").c_str(), "wb");
    std::fputs("bench:bench\n", users);
    std::fclose(users);
    // Owner access only, as the file holds the password in clear text.
    fs::permissions(dir / "users", fs::perms::owner_read | fs::perms::owner_write);
  }
  // These four fields override whatever the caller's config held.
  config.port = 0;
  config.root = root.string();
  config.users_file = (dir / "users").string();
  config.log_file = (dir / "server.log").string();
  std::string error;
  if (!server->Start(config, &error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    std::exit(1);
  }
}

}  // namespace plk::bench
