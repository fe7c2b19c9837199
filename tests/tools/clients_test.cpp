// Many plinkard processes against one plinkard-server at once, request names
// that try to leave the outbox, and a client killed in the middle of an
// upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

using CliClientsTest = ToolsTest;

TEST_F(CliClientsTest, SeveralClientsAtOnceEachMoveTheirOwnFiles) {
  StartServer();
  constexpr int kUploads = 6;
  constexpr int kDownloads = 6;
  std::multiset<std::string> sent;
  std::map<std::string, std::string> expected;  // output file -> bytes
  std::vector<std::unique_ptr<Program>> runs;
  for (int i = 0; i < kUploads; ++i) {
    const std::string data = SeededBytes(20000 + 3001 * static_cast<std::size_t>(i), 100 + i);
    const std::string name = Numbered("up", i);
    WriteFileBytes(name, data);
    sent.insert(data);
    runs.push_back(std::make_unique<Program>(
        std::vector<std::string>{PLINKARD_CLI_EXE, "send", name, "--server", server_->Address()},
        Env()));
  }
  for (int i = 0; i < kDownloads; ++i) {
    // Half of them bob's, whose outbox holds files of the same names.
    const bool bob = i % 2 == 1;
    const std::string data = SeededBytes(15000 + 2003 * static_cast<std::size_t>(i), 200 + i);
    const std::string request = Numbered("F", i / 2);
    server_->PutInOutbox(request, data, bob ? "bob" : "alice");
    const std::string output = Numbered("down", i);
    expected[output] = data;
    runs.push_back(std::make_unique<Program>(
        std::vector<std::string>{PLINKARD_CLI_EXE, "recv", request, output, "--server",
                                 server_->Address()},
        bob ? std::vector<std::string>{"PLINKARD_USER=bob", "PLINKARD_PASSWORD=pw"} : Env()));
  }
  for (auto& run : runs) EXPECT_EQ(run->Wait(), 0) << run->Err();

  std::multiset<std::string> stored;
  for (const std::string& name : Names(server_->Area("inbox"))) {
    stored.insert(ReadFileBytes(server_->Area("inbox") / name));
  }
  EXPECT_EQ(stored, sent);
  for (const auto& [output, data] : expected) EXPECT_EQ(ReadFileBytes(output), data) << output;
  // The server moves a file to sent/ once it has read the confirmation,
  // which the client may outlive by a moment.
  EXPECT_TRUE(WaitFor([&] { return Names(server_->Area("outbox")).empty(); }));
  EXPECT_TRUE(WaitFor([&] { return Names(server_->Area("outbox", "bob")).empty(); }));
}

TEST_F(CliClientsTest, ARequestNameCannotLeaveTheOutbox) {
  StartServer();
  WriteFileBytes(dir_ / "root" / "secret", "root's own");
  server_->PutInOutbox("x", "bob's file", "bob");
  server_->PutInOutbox("sub/x", "a file one folder down");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"recv", "../bob/x", "out"}},
      {{"recv", "../../secret", "out"}},
      {{"recv", dir_.string() + "/root/secret", "out"}},
      {{"recv", "..", "out"}},
      {{"recv", "sub/x", "out"}},
      {{"recv-edi", "x", "out", "--qualifier", "../bob"}},
      {{"recv-edi", "secret", "out", "--qualifier", "../.."}},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.end(), {"--server", server_->Address()});
    const Ran r = Cli(c.args);
    EXPECT_EQ(r.status, 1) << Said(r);
    EXPECT_NE(r.err.find("[S2012]:rejected by the server"), std::string::npos) << Said(r);
    EXPECT_FALSE(fs::exists("out")) << c.args[1];
  }
  // Nothing was sent, so nothing was moved out of place.
  EXPECT_EQ(ReadFileBytes(server_->Area("outbox", "bob") / "x"), "bob's file");
  EXPECT_EQ(ReadFileBytes(dir_ / "root" / "secret"), "root's own");
  EXPECT_TRUE(Names(server_->Area("sent")).empty());
  // The qualifier route reaches what lies one folder down.
  const Ran allowed =
      Cli({"recv-edi", "x", "out", "--qualifier", "sub", "--server", server_->Address()});
  EXPECT_EQ(allowed.status, 0) << Said(allowed);
  EXPECT_EQ(ReadFileBytes("out"), "a file one folder down");
}

// A server with no slot free makes a login wait in its queue; one that
// waited in vain is refused, and the report names a busy server besides a
// wrong password. Once the slot is free the same command goes through.
TEST_F(CliClientsTest, ABusyServerIsNamedInTheLoginFailure) {
  StartServer({"--max-clients", "1", "--queue", "1", "--queue-wait", "1"});
  const std::string address = server_->Address();
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(server_->LogSays("[#1] connection from"));
  WriteFileBytes("f", "payload");
  const Ran busy = Cli({"send", "f", "--server", address});
  EXPECT_EQ(busy.status, 6) << Said(busy);
  EXPECT_NE(busy.err.find("wrong user id or password, or the server is busy"), std::string::npos)
      << Said(busy);
  EXPECT_TRUE(server_->LogSays("refused: no slot freed while it waited"));
  ::close(held);
  ASSERT_TRUE(server_->LogSays("[#1] connection closed"));
  const Ran sent = Cli({"send", "f", "--server", address});
  EXPECT_EQ(sent.status, 0) << Said(sent);
  EXPECT_EQ(server_->OnlyUpload(), "payload");
}

TEST_F(CliClientsTest, AClientKilledMidUploadLeavesNothingInTheInbox) {
  StartServer();
  // A large file without data on the disk (sparse): the upload takes long
  // enough for the client to be caught mid-file, however fast the machine.
  // (Uploads take regular files only, so no pipe can hold it back.)
  {
    std::ofstream("big").close();
    fs::resize_file("big", std::uintmax_t{16} << 30);
  }
  Program client({PLINKARD_CLI_EXE, "send", "big", "--server", server_->Address()}, Env());
  const std::string part = SeededBytes(200000, 8);
  // Block by block it reaches the server's temporary file...
  ASSERT_TRUE(server_->LogSays("upload ")) << server_->Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& name : Names(server_->Tmp())) {
          std::error_code ec;
          if (fs::file_size(server_->Tmp() / name, ec) >= 100000) return true;
        }
        return false;
      },
      kWaitMs))
      << server_->Log();
  // ...and the client vanishes before the end of the file.
  client.Signal(SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(server_->LogSays("discarded, nothing stored")) << server_->Log();
  EXPECT_TRUE(Names(server_->Area("inbox")).empty());
  EXPECT_TRUE(WaitFor([&] { return Names(server_->Tmp()).empty(); }, kWaitMs));

  // The server goes on serving.
  WriteFileBytes("whole", part);
  const Ran r = Cli({"send", "whole", "--server", server_->Address()});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(server_->OnlyUpload(), part);
}

}  // namespace
}  // namespace plk::test
