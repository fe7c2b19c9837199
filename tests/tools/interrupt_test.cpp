// plinkard interrupted while a file arrives: Ctrl-C (SIGINT), SIGTERM,
// SIGHUP or SIGPIPE ends it with 128 + the signal, the output path as it
// was and no temporary file beside it, and the progress line ended by a
// line feed.
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/transfer_support.h"
#include "tools/tools_test.h"

namespace plk::test {
namespace {

using CliInterruptTest = ToolsTest;

TEST_F(CliInterruptTest, AnInterruptedDownloadLeavesTheOutputAsItWas) {
  // More blocks than the client keeps before its first write, so the
  // temporary file has data when the signal comes; then the server goes
  // quiet with the file unfinished.
  const auto packets = PacketsOf(Pattern(2400 * 1010, 5));
  Bytes first;
  for (std::size_t i = 0; i < 1200; ++i) first += packets[i];
  struct Case {
    int signal_number;
    bool existing;  // a file of the host's at the output path
  };
  // A closed terminal (SIGHUP) and a closed pipe on stderr (SIGPIPE) end it
  // as Ctrl-C does: its temporary file goes too.
  for (const Case c : {Case{SIGINT, true}, Case{SIGINT, false}, Case{SIGTERM, true},
                       Case{SIGHUP, true}, Case{SIGPIPE, false}}) {
    SCOPED_TRACE(std::to_string(c.signal_number) + (c.existing ? " existing" : " absent"));
    FakeServer server(Login() + Conversation{ExpectBytes(TokenBytes("GETXXX") + "FILE"),
                                             Reply(first), Hold(kRunLimitMs)});
    if (c.existing) WriteFileBytes("down", "the host's file");
    Program p({PLINKARD_CLI_EXE, "recv", "FILE", "down", "--server",
               "127.0.0.1:" + std::to_string(server.Port())},
              Env(), true);
    ASSERT_TRUE(p.Started());
    // Until the temporary file beside the output holds data.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& e : fs::directory_iterator(".")) {
            if (e.path().filename().string().starts_with("down.") && fs::file_size(e.path()) > 0) {
              return true;
            }
          }
          return false;
        },
        kWaitMs));
    p.Signal(c.signal_number);
    EXPECT_EQ(p.Wait(kWaitMs), 128 + c.signal_number) << p.Err();
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes("down"), "the host's file");
      EXPECT_EQ(Names("."), std::vector<std::string>{"down"});
    } else {
      EXPECT_TRUE(Names(".").empty());
    }
    // The progress line is ended before the report that follows it (the
    // terminal stores each line feed as CR LF).
    std::string err;
    for (std::size_t i = 0; i < p.Err().size(); ++i) {
      if (p.Err()[i] == '\r' && i + 1 < p.Err().size() && p.Err()[i + 1] == '\n') continue;
      err += p.Err()[i];
    }
    EXPECT_TRUE(err.starts_with("\rdownload ")) << err;
    EXPECT_TRUE(err.ends_with(" resends\nplinkard: recv: interrupted\n")) << err;
    EXPECT_EQ(p.Out(), "");
    fs::remove("down");
  }
}

}  // namespace
}  // namespace plk::test

namespace plk::test {
namespace {

// The child of a tracer that runs program, or -1 when none came within ms.
// The program is told by its command line: strace also starts children of
// its own at first, to probe what the kernel lets it do, and a loaded
// machine shows them long enough to be found.
pid_t ChildRunning(pid_t parent, const std::string& program, int ms) {
  pid_t child = -1;
  WaitFor(
      [&] {
        const fs::path tasks = "/proc/" + std::to_string(parent) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
          std::istringstream children(ReadFileBytes(task.path() / "children"));
          for (pid_t pid; children >> pid;) {
            const Bytes cmdline = ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.substr(0, cmdline.find('\0')) == program) child = pid;
          }
        }
        return child > 0;
      },
      ms);
  return child;
}

// Why strace cannot hold a program here, or empty.
std::string WhyNoStrace() {
  if (!fs::exists("/usr/bin/strace")) return "strace is not installed";
  Program probe({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"});
  const int status = probe.Wait(kWaitMs);
  return status == 0 ? "" : "strace cannot trace here: " + probe.Err();
}

// The interrupt lands while the whole file takes the output's place, before
// the server was told: that hand-over is never cut, so the server is told
// and the command ends as a delivered download. strace holds the rename's
// return for 10 seconds, so the signal comes in exactly that window even
// where a loaded machine lets the test see the renamed file only late.
TEST_F(CliInterruptTest, AnInterruptDuringTheRenameLetsTheConfirmationGoOut) {
  constexpr int kHoldMs = 10000;
  const std::string why = WhyNoStrace();
  if (!why.empty()) GTEST_SKIP() << why;
  const Bytes file = Pattern(20 * 1010 + 3, 6);
  Bytes stream;
  for (const Bytes& p : PacketsOf(file)) stream += p;
  // A leak check cannot run under a tracer.
  std::vector<std::string> traced_env = Env();
  traced_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    FakeServer server(Login() + Conversation{ExpectBytes(TokenBytes("GETXXX") + "FILE"),
                                             Reply(stream), Hold(kRunLimitMs)});
    WriteFileBytes("down", "the host's file");
    const char* const renames = "rename,renameat,renameat2";
    Program tracer(
        {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", std::string("trace=") + renames, "-e",
         std::string("inject=") + renames + ":delay_exit=" + std::to_string(kHoldMs * 1000),
         PLINKARD_CLI_EXE, "recv", "FILE", "down", "--no-progress", "--server",
         "127.0.0.1:" + std::to_string(server.Port())},
        traced_env);
    ASSERT_TRUE(tracer.Started());
    const pid_t cli = ChildRunning(tracer.Pid(), PLINKARD_CLI_EXE, kWaitMs);
    ASSERT_GT(cli, 0);
    // Renamed: the output is the whole file, nothing beside it.
    ASSERT_TRUE(WaitFor([&] { return ReadFileBytes("down") == file; }, kWaitMs)) << tracer.Err();
    EXPECT_EQ(Names("."), std::vector<std::string>{"down"});
    ::kill(cli, signal_number);
    EXPECT_EQ(tracer.Wait(kHoldMs + kWaitMs), 0) << tracer.Err();
    EXPECT_EQ(tracer.Err(), "");
    EXPECT_EQ(ReadFileBytes("down"), file);
    EXPECT_EQ(Names("."), std::vector<std::string>{"down"});
    // The login request, the download request and the confirmation.
    ASSERT_TRUE(server.WaitReceived(0, 33 + 12 + 8, kWaitMs));
    server.Stop();
    EXPECT_NE(server.Connection(0).received.find(TokenBytes("RCVCPL")), Bytes::npos);
    fs::remove("down");
  }
}

}  // namespace
}  // namespace plk::test
