// Two hosts that share one working folder: two plinkard processes, each in
// a PID namespace of its own, so that their processes and threads carry the
// same ids, as on two machines on a shared folder or in two containers. Each
// runs the same job in that folder again and again against one
// plinkard-server; every upload the server stores must be exactly what its
// own host packed. Linux, as root (the namespaces); skipped elsewhere.
#include <string>
#include <thread>
#include <vector>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

using SharedFolderTest = ToolsTest;

constexpr int kRunsPerHost = 30;

// Why a process cannot run in a PID namespace of its own here, or empty.
std::string WhyNoPidNamespace() {
  Program probe({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"});
  if (!probe.Started()) return "unshare(1) is not installed";
  const int status = probe.Wait(kWaitMs);
  if (status != 0) return "unshare --pid is not allowed here: " + probe.Err();
  return "";
}

struct Host {
  std::string user;
  std::string list;
  std::string data;
  int sent = 0;  // runs that reported success
  std::vector<std::string> failures;
};

TEST_F(SharedFolderTest, TwoHostsWithTheSameThreadIdsNeverSendEachOthersPackage) {
  const std::string why = WhyNoPidNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  StartServer();
  // Large enough that two jobs in the folder at once overlap for a while.
  Host hosts[2] = {{"alice", "a.lst", SeededBytes(300000, 7), 0, {}},
                   {"bob", "b.lst", SeededBytes(300000, 8), 0, {}}};
  const std::string passwords[2] = {"secret", "pw"};
  for (int h = 0; h < 2; ++h) {
    const std::string file = hosts[h].user + ".edi";
    WriteFileBytes(file, hosts[h].data);
    WriteFileBytes(hosts[h].list, file + "\r\n*\r\n");
  }
  const std::string address = server_->Address();
  auto run = [&](int h) {
    Host& host = hosts[h];
    for (int i = 0; i < kRunsPerHost; ++i) {
      Program p({"/usr/bin/unshare", "--pid", "--fork", PLINKARD_CLI_EXE, "send-all", host.list,
                 "--server", address, "-q"},
                {"PLINKARD_USER=" + host.user, "PLINKARD_PASSWORD=" + passwords[h]});
      const int status = p.Wait();
      if (status == 0) {
        ++host.sent;
      } else {
        host.failures.push_back("exit " + std::to_string(status) + ": " + p.Err());
      }
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();

  for (const Host& host : hosts) {
    SCOPED_TRACE(host.user);
    // Each job takes a name of its own, so every one succeeds.
    EXPECT_EQ(host.sent, kRunsPerHost) << (host.failures.empty() ? "" : host.failures[0]);
    const fs::path inbox = server_->Area("inbox", host.user);
    int stored = 0;
    int foreign = 0;
    for (const std::string& name : Names(inbox)) {
      ++stored;
      if (ReadFileBytes(inbox / name) != host.data) ++foreign;
    }
    EXPECT_EQ(stored, host.sent);
    EXPECT_EQ(foreign, 0) << "uploads that are not this host's package";
  }
  for (const std::string& name : Names(".")) {
    EXPECT_FALSE(name.starts_with("QJ")) << name << " left in the folder";
  }
}

}  // namespace
}  // namespace plk::test
