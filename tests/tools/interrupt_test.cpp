// plinkard interrupted while a file arrives: Ctrl-C (SIGINT) or SIGTERM
// ends it with 128 + the signal, the output path as it was and no
// temporary file beside it, and the progress line ended by a line feed.
#include <signal.h>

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
  const auto packets = PacketsOf(Pattern(200 * 1010, 5));
  Bytes first;
  for (std::size_t i = 0; i < 100; ++i) first += packets[i];
  struct Case {
    int signal_number;
    bool existing;  // a file of the host's at the output path
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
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
