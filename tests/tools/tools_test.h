// Fixture for the tests of the two programs together: plinkard-server
// started as a process on loopback over a fresh root folder, and plinkard
// run through its command line, each run bounded in time, with what it
// printed and its exit status. POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/package_fixtures.h"
#include "support/program.h"
#include "support/server_root.h"
#include "support/test_dir.h"
#include "support/wait.h"

#ifndef PLINKARD_CLI_EXE
#error "the build names the plinkard and plinkard-server programs"
#endif

namespace plk::test {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// A running plinkard-server over root/ in the test's folder, with the
// users alice:secret and bob:pw.
class ServerProcess : public ServerRoot {
 public:
  ServerProcess(const fs::path& dir, const std::string& listen,
                const std::vector<std::string>& faults = {})
      : ServerRoot(dir / "root") {
    WriteUsersFile(dir / "users", "alice:secret\nbob:pw\n");
    std::vector<std::string> args{PLINKARD_SERVER_EXE, "--listen", listen, "--root", root_.string(),
                                  "--users", (dir / "users").string(), "--log",
                                  (dir / "server.log").string(), "--idle-timeout", "20",
                                  // Every test's clients come from 127.0.0.1.
                                  "--max-per-address", "1000"};
    args.insert(args.end(), faults.begin(), faults.end());
    log_ = dir / "server.log";
    program_ = std::make_unique<Program>(args);
    const std::string line = program_->FirstLine();
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) {
      const std::string address = line.substr(prefix.size());
      const std::size_t colon = address.rfind(':');
      host_ = address.substr(0, colon);
      port_ = std::atoi(address.c_str() + colon + 1);
    }
  }
  ~ServerProcess() { Stop(); }

  bool Running() const { return port_ > 0; }
  // "127.0.0.1:PORT", for --server.
  std::string Address() const { return host_ + ":" + std::to_string(port_); }

  // Stops it as an operator would; the exit status, or -1 when it did not
  // end in time (it is killed then). 0 once stopped.
  int Stop() {
    if (!program_) return 0;  // stopped before
    program_->Signal(SIGTERM);
    const int status = program_->Wait(kWaitMs);
    program_.reset();
    return status;
  }

  void Signal(int number) const {
    if (program_) program_->Signal(number);
  }
  std::string Log() const { return ReadFileBytes(log_); }
  bool LogSays(const std::string& text, int ms = kWaitMs) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
  }

 private:
  fs::path log_;
  std::unique_ptr<Program> program_;
  std::string host_;
  int port_ = 0;
};

class ToolsTest : public TempDirTest {
 protected:
  // The login the tests use unless they say otherwise.
  std::vector<std::string> Env(const std::string& password = "secret") const {
    return {"PLINKARD_USER=alice", "PLINKARD_PASSWORD=" + password};
  }

  // Runs plinkard with args to its end.
  static Ran Cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{PLINKARD_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    Program p(all, env);
    const int status = p.Wait();
    return {status, p.Out(), p.Err()};
  }
  Ran Cli(const std::vector<std::string>& args) const { return Cli(args, Env()); }

  void StartServer(const std::vector<std::string>& faults = {},
                   const std::string& listen = "127.0.0.1:0") {
    server_ = std::make_unique<ServerProcess>(dir_, listen, faults);
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << "the server did not stop cleanly";
    }
    server_.reset();
    TempDirTest::TearDown();
  }

  // --server for the running server.
  std::vector<std::string> At() const { return {"--server", server_->Address()}; }

  std::unique_ptr<ServerProcess> server_;
};

// A failing run's text for the assertion messages.
inline std::string Said(const Ran& r) {
  return "exit " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

}  // namespace plk::test
