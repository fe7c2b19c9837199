// plinkard's -q and -v: nothing on success, or each step as it happens with
// the library's results and status texts.
#include "tools/tools_test.h"

namespace plk::test {
namespace {

// Runs the command line program and checks what -q and -v change in its standard output, its
// standard error and its exit status. The transfer tests start a server first, since Address()
// reads the server object and its port is known only once it listens; the merge test needs neither
// server nor login and passes an empty environment. Step messages are expected on standard error,
// so InOrder searches that stream, while standard output keeps the plain result line. The
// fixture's TearDown stops a started server and checks its exit status as well.
class CliVerboseTest : public ToolsTest {};

// The lines of text, in order, each found after the one before it.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Offset where the next search starts, just past the last match, so one stretch of text can't
  // satisfy two entries. With text "ab ab" and entries "ab", "ab", the first matches at 0, at
  // becomes 2 and the second matches at 3. Text between matches is allowed, and an entry may be
  // just part of a line.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "no \"" << line << "\" after offset " << at << " in\n"
                                           << text;
    }
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(CliVerboseTest, VerboseTellsEachStepItsResultAndStatusText) {
  StartServer();
  WriteFileBytes("f", SeededBytes(3000, 4));
  const Ran r = Cli({"send", "f", "-v", "--server", server_->Address()});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out, "sent f (3000 bytes)\n");
  EXPECT_TRUE(InOrder(
      r.err, {"plinkard: send: connecting to " + server_->Address() + " and logging in as alice\n",
              "plinkard: send: connect and log in: result 0, status text: connect "
              "to 127.0.0.1 success\n",
              "plinkard: send: uploading f\n", "plinkard: send: upload begins (3000 bytes)\n",
              "plinkard: send: upload ends: 3000 bytes, 0 resends, 0 bytes sent "
              "again\n",
              "plinkard: send: fnSendFile: result 0", "plinkard: send: closing the connection\n",
              "plinkard: send: fnCloseSocket: result 0"}));

  // A refused login: the library's text right after its call, and the
  // failure report as without -v.
  const Ran refused =
      Cli({"recv", "X", "out", "--verbose", "--server", server_->Address()}, Env("wrong"));
  // The library's result -9 reaches the shell as exit status 6; the report checked below carries
  // both numbers.
  EXPECT_EQ(refused.status, 6) << Said(refused);
  EXPECT_TRUE(InOrder(refused.err, {"plinkard: recv: connect and log in: result -9, status text: "
                                    "[S0011]:UserId/Password Error",
                                    "plinkard: recv: connect failed, result -9 (exit 6: ",
                                    "plinkard: last status text: [S0011]:UserId/Password Error"}));
  const Ran quiet_refused = Cli({"recv", "X", "out", "--server", server_->Address()}, Env("wrong"));
  EXPECT_EQ(quiet_refused.status, 6);
  // Verbose output may only be added in front: the quiet run's whole standard error must be the
  // tail of the verbose one. Both runs use the same server and arguments, so the reports can match
  // byte for byte.
  EXPECT_TRUE(refused.err.ends_with(quiet_refused.err)) << refused.err << quiet_refused.err;
}

// A job is one call into the library; its transfer is told as it happens
// within it.
TEST_F(CliVerboseTest, VerboseTellsTheTransferInsideAJob) {
  StartServer();
  WriteFileBytes("a", "first\n");
  WriteFileBytes("list", "a\n*\n");
  const Ran r = Cli({"send-all", "list", "-v", "--server", server_->Address()});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_TRUE(InOrder(r.err, {"plinkard: send-all: the job: fnPackSendFileForAll at " +
                                  server_->Address() + " as alice\n",
                              "plinkard: send-all: upload begins (6 bytes)\n",
                              "plinkard: send-all: upload ends: 6 bytes, 0 resends",
                              "plinkard: send-all: fnPackSendFileForAll: result 0"}));
  // The 6 bytes told above are exactly the content of a; the * line of the list adds nothing to
  // the upload.
  EXPECT_EQ(server_->OnlyUpload(), "first\n");
}

TEST_F(CliVerboseTest, ShortOptionsAreTheLongOnes) {
  WriteFileBytes("a", "first\n");
  WriteFileBytes("list", "a\n*\n");
  // The two switches act on separate streams: -q empties standard output, -v fills standard error,
  // and together they do both, as the o5 case expects.
  struct Case {
    std::vector<std::string> args;
    bool out_empty;
    bool err_empty;
  } const cases[] = {
      {{"merge", "list", "o1"}, false, true},
      {{"merge", "-q", "list", "o2"}, true, true},
      {{"merge", "list", "o3", "--quiet"}, true, true},
      {{"merge", "-v", "list", "o4"}, false, false},
      {{"merge", "-q", "-v", "list", "o5"}, true, false},
  };
  for (const Case& c : cases) {
    const Ran r = Cli(c.args, {});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_EQ(r.out.empty(), c.out_empty) << Said(r);
    EXPECT_EQ(r.err.empty(), c.err_empty) << Said(r);
  }
  // Quiet silences the messages, not the work: the merged file is still written in full.
  EXPECT_EQ(ReadFileBytes("o5"), "first\n");
  const Ran merged = Cli({"merge", "-v", "list", "o6"}, {});
  // Compared whole, so an extra or reworded step fails here, unlike with InOrder.
  EXPECT_EQ(merged.err,
            "plinkard: merge: joining the files of list into o6\n"
            "plinkard: merge: merge: result 0, no new status text\n");

  EXPECT_EQ(Cli({"-q", "-q", "merge", "list", "o7"}, {}).status, 2);
  // Short switches bundled as getopt takes them.
  const Ran bundled = Cli({"merge", "-qv", "list", "o9"}, {});
  EXPECT_EQ(bundled.status, 0) << Said(bundled);
  EXPECT_EQ(bundled.out, "");
  EXPECT_NE(bundled.err.find("merge: result 0"), std::string::npos) << Said(bundled);
  // A doubled -v is accepted, a third ends in status 2.
  EXPECT_EQ(Cli({"merge", "-vv", "list", "o10"}, {}).status, 0);
  EXPECT_EQ(Cli({"merge", "-vvv", "list", "o11"}, {}).status, 2);
  const Ran bad = Cli({"merge", "-qx", "list", "o12"}, {});
  EXPECT_EQ(bad.status, 2);
  // The message names just the bad letter of the bundle, not -qx.
  EXPECT_NE(bad.err.find("unknown option -x"), std::string::npos) << bad.err;
  const Ran unknown = Cli({"merge", "-x", "list", "o8"}, {});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown option -x"), std::string::npos) << unknown.err;
  const Ran help = Cli({"send", "--help"}, {});
  // The leading newline and two spaces tie the match to the start of an option's own help line, so
  // a mention elsewhere doesn't count.
  EXPECT_NE(help.out.find("\n  -q, --quiet "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  -v, --verbose "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  -h, --help "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace plk::test
