// "-" for the file of send and the output of recv: standard input and
// output, as curl and sftp take it, by way of a private temporary folder
// that is gone afterwards, and a document that could not be written out
// kept there and named, never lost.
#include <fcntl.h>
#include <unistd.h>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

class CliStreamsTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    fs::create_directories("spool");
    StartServer();
  }
  std::vector<std::string> SpoolEnv() const {
    std::vector<std::string> env = Env();
    env.push_back("TMPDIR=" + (dir_ / "spool").string());
    return env;
  }
  std::vector<std::string> Spooled() const { return Names(dir_ / "spool"); }
};

TEST_F(CliStreamsTest, SendDashUploadsStandardInput) {
  // Bytes a text mode would change: CR LF, a lone LF, Ctrl-Z, NUL.
  const std::string data = std::string("UNA:+.? 'UNB+\r\n\n\x1a\0", 19) + SeededBytes(30000, 4);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(pipe_fds[1]);
  Program p({PLINKARD_CLI_EXE, "send", "-", "--server", server_->Address()}, SpoolEnv(), false,
            pipe_fds[0]);
  ::close(pipe_fds[0]);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), "sent standard input (30019 bytes)\n");
  EXPECT_EQ(server_->OnlyUpload(), data);
  EXPECT_EQ(Spooled(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("-"));
}

TEST_F(CliStreamsTest, RecvDashWritesTheDocumentToStandardOutput) {
  const std::string data = SeededBytes(200000, 5) + "\r\n\x1a";
  server_->PutInOutbox("DOC", data);
  const Ran r = Cli({"recv", "DOC", "-", "--server", server_->Address()}, SpoolEnv());
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.out, data);
  EXPECT_EQ(Names(server_->Area("sent")).size(), 1u) << "confirmed to the server";
  EXPECT_EQ(Spooled(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("-"));
  // No data: nothing on stdout, exit 3, no spool left.
  const Ran none = Cli({"recv", "NONE", "-", "--server", server_->Address()}, SpoolEnv());
  EXPECT_EQ(none.status, 3) << Said(none);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(Spooled(), std::vector<std::string>{});
}

// A reader that goes away early: the server was told, so the document stays
// whole in the spool and the message says where.
TEST_F(CliStreamsTest, ADocumentThatCannotBeWrittenOutIsKeptAndNamed) {
  const std::string data = SeededBytes(600000, 6);
  server_->PutInOutbox("DOC", data);
  std::vector<std::string> env = SpoolEnv();
  env.push_back(std::string("PLINKARD_CLI=") + PLINKARD_CLI_EXE);
  env.push_back("ADDRESS=" + server_->Address());
  Program p({"/bin/bash", "-c",
             "set -o pipefail; \"$PLINKARD_CLI\" recv DOC - --server \"$ADDRESS\" | head -c 10 "
             ">/dev/null; s=${PIPESTATUS[0]}; echo \"status $s\" >&2; exit $s"},
            env);
  ASSERT_EQ(p.Wait(), 1) << p.Err();
  EXPECT_NE(p.Err().find("status 1"), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("writing standard output failed"), std::string::npos) << p.Err();
  const std::vector<std::string> kept = Spooled();
  ASSERT_EQ(kept.size(), 1u) << p.Err();
  const fs::path file = dir_ / "spool" / kept[0] / "download";
  EXPECT_NE(p.Err().find(file.string()), std::string::npos) << p.Err();
  EXPECT_EQ(ReadFileBytes(file), data);
}

TEST_F(CliStreamsTest, DashCannotAlsoCarryThePassword) {
  for (const char* command : {"send", "recv"}) {
    const std::vector<std::string> args =
        std::string(command) == "send"
            ? std::vector<std::string>{"send", "-", "--password-file", "-"}
            : std::vector<std::string>{"recv", "DOC", "-", "--password-file", "-"};
    std::vector<std::string> all = args;
    all.push_back("--server");
    all.push_back(server_->Address());
    const Ran r = Cli(all, {"PLINKARD_USER=alice"});
    EXPECT_EQ(r.status, 2) << Said(r);
    EXPECT_NE(r.err.find("no password can be read from it"), std::string::npos) << Said(r);
  }
  EXPECT_EQ(server_->OnlyUpload(), "");
}

}  // namespace
}  // namespace plk::test
