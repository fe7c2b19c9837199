// The server's fault switches against plinkard: resend requests and damaged
// packets are recovered byte for byte, a dropped connection or a refusal
// fails with its exit status and leaves no file behind; and the progress
// line, which counts the resends, appears only on a terminal.
#include <string>
#include <vector>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

using CliFaultsTest = ToolsTest;

// Each case reads BLOCK@PACKET: after that packet the server asks for the block again. They cover
// a request at the very start, one that goes back several blocks, and two after the last packet,
// when the client has nothing new to send but must still answer.
TEST_F(CliFaultsTest, UploadsComeThroughResendRequestsByteForByte) {
  // 7570 bytes: DATAXX packets 1 to 7, then LASTXX as packet 8.
  const std::string data = SeededBytes(7 * 1010 + 500, 3);
  WriteFileBytes("up", data);
  struct Case {
    const char* fault;
    const char* log;
  } cases[] = {
      {"1@1", "asking for block 1 again after packet 1 (--resend-from)"},
      {"3@6", "asking for block 3 again after packet 6 (--resend-from)"},
      {"1@8", "asking for block 1 again after packet 8, the last (--resend-from)"},
      {"8@8", "asking for block 8 again after packet 8, the last (--resend-from)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault is a start option, so every case needs its own server.
    StartServer({"--resend-from", c.fault});
    const Ran r = Cli({"send", "up", "--server", server_->Address()});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_EQ(server_->OnlyUpload(), data);
    // Without this the test could pass although the fault was never triggered, since an
    // undisturbed upload delivers the same bytes.
    EXPECT_TRUE(server_->LogSays(c.log)) << server_->Log();
    EXPECT_EQ(server_->Stop(), 0);
    // Removes the stored upload as well, so that OnlyUpload finds a single file in the next round.
    fs::remove_all(dir_ / "root");
  }
}

TEST_F(CliFaultsTest, DownloadsComeThroughDamagedPacketsByteForByte) {
  // 20 full blocks of 1010 bytes and a last one of 17, so damage can also hit a short packet.
  const std::string data = SeededBytes(20 * 1010 + 17, 4);
  // With 1 each packet arrives damaged the first time; the download can only end if the repeated
  // packet comes through intact.
  for (const char* every : {"1", "2", "7"}) {
    SCOPED_TRACE(every);
    StartServer({"--corrupt-every", every});
    server_->PutInOutbox("FILE", data);
    const Ran r = Cli({"recv", "FILE", "down", "--server", server_->Address()});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_EQ(ReadFileBytes("down"), data);
    EXPECT_EQ(server_->Stop(), 0);
    fs::remove_all(dir_ / "root");
    // A file left from this round could hide a download that wrote nothing in the next.
    fs::remove("down");
  }
}

TEST_F(CliFaultsTest, ADroppedConnectionFailsAndLeavesNoFile) {
  StartServer({"--drop-after", "3"});
  // Ten full blocks against a limit of three packets, so the connection goes down well inside the
  // transfer in both directions.
  const std::string data = SeededBytes(10 * 1010, 5);
  WriteFileBytes("up", data);
  const Ran sent = Cli({"send", "up", "--server", server_->Address()});
  // Which side notices first decides between a failed send (10) and an
  // upload stopped by the listener (11), or a failed read (9).
  EXPECT_TRUE(sent.status == 9 || sent.status == 10 || sent.status == 11) << Said(sent);
  EXPECT_TRUE(sent.err.starts_with("plinkard: send: upload failed, result ")) << sent.err;
  EXPECT_TRUE(server_->LogSays("closing the connection after 3 packets"));
  EXPECT_TRUE(Names(server_->Area("inbox")).empty());

  // The same server is still running, and its limit applies to this new connection too.
  server_->PutInOutbox("FILE", data);
  const Ran got = Cli({"recv", "FILE", "down", "--server", server_->Address()});
  EXPECT_EQ(got.status, 9) << Said(got);
  EXPECT_NE(got.err.find("[S2103]:read socket failed"), std::string::npos) << got.err;
  EXPECT_FALSE(fs::exists("down"));
  // A file leaves the outbox once it has been fetched; a broken download must leave it there for
  // another try.
  EXPECT_EQ(Names(server_->Area("outbox")), std::vector<std::string>{"FILE"});
}

// A server that stops storing an upload part way (its disk full, the file
// too large) answers ERRPKT and closes: the CLI says that, not a failed
// read.
TEST_F(CliFaultsTest, AnUploadTheServerStopsStoringSaysSo) {
  StartServer({"--max-upload-size", "4K"});
  WriteFileBytes("up", SeededBytes(40 * 1010, 7));
  const Ran sent = Cli({"send", "up", "--server", server_->Address()});
  EXPECT_EQ(sent.status, 11) << Said(sent);
  EXPECT_NE(sent.err.find("plinkard: send: the server refused to store the file (it answered "
                          "ERRPKT): nothing was stored; its disk may be full"),
            std::string::npos)
      << Said(sent);
  EXPECT_EQ(sent.err.find("[S2103]"), std::string::npos) << Said(sent);
  EXPECT_TRUE(server_->LogSays("(--max-upload-size)"));
  EXPECT_TRUE(Names(server_->Area("inbox")).empty());
}

TEST_F(CliFaultsTest, ARefusedUploadAndNoDataHaveTheirExitStatuses) {
  StartServer({"--reject-put"});
  WriteFileBytes("up", "document");
  WriteFileBytes("merge.txt", "up\r\n*\r\n");
  const Ran sent = Cli({"send", "up", "--server", server_->Address()});
  EXPECT_EQ(sent.status, 9) << Said(sent);
  EXPECT_NE(sent.err.find("result -21"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("[S2002]:rejected from server"), std::string::npos) << sent.err;
  // The job logs in before it uploads, so the refusal comes between its two flag files: the one
  // for the login exists, the one for the completed send does not.
  const Ran job = Cli({"send-all", "merge.txt", "--server", server_->Address()});
  EXPECT_EQ(job.status, 9) << Said(job);
  EXPECT_TRUE(fs::exists("MDCLOG.flg"));
  EXPECT_FALSE(fs::exists("MDCXMIT.flg"));
  EXPECT_EQ(server_->Stop(), 0);

  StartServer({"--no-data"});
  // The file is there on purpose: status 3 has to follow from the server's answer, not from an
  // empty outbox.
  server_->PutInOutbox("FILE", "there, but the server says otherwise");
  const Ran got = Cli({"recv", "FILE", "down", "--server", server_->Address()});
  EXPECT_EQ(got.status, 3) << Said(got);
  const Ran edi = Cli({"recv-edi", "FILE", "down", "--server", server_->Address()});
  EXPECT_EQ(edi.status, 3) << Said(edi);
  // recv-edi leaves a record in the output file when there is no data. Its text is 17 characters
  // long; blanks follow it.
  EXPECT_EQ(ReadFileBytes("down").substr(0, 17), "NO DATA AVAILABLE");
  const Ran sftp = Cli({"recv-sftp", "FILE", "l.txt", "--server", server_->Address()});
  EXPECT_EQ(sftp.status, 3) << Said(sftp);
  EXPECT_FALSE(fs::exists("MDUPCK.flg"));
}

TEST_F(CliFaultsTest, TheProgressLineAppearsOnlyOnATerminal) {
  StartServer({"--resend-from", "2@5", "--corrupt-every", "4"});
  const std::string data = SeededBytes(20 * 1010, 6);
  WriteFileBytes("up", data);
  // Each download its own document, in the outbox from the start, so that
  // the server's settle time has passed when it is asked for.
  for (const char* name : {"A", "B", "N40", "N24", "VV", "V"}) server_->PutInOutbox(name, data);
  const std::vector<std::string> send{PLINKARD_CLI_EXE, "send", "up", "--server",
                                      server_->Address()};

  Program on_terminal(send, Env(), true);
  ASSERT_EQ(on_terminal.Wait(), 0) << on_terminal.Err();
  EXPECT_TRUE(on_terminal.Err().starts_with("\rupload ")) << on_terminal.Err();
  EXPECT_NE(on_terminal.Err().find("/s, 1 resend"), std::string::npos) << on_terminal.Err();
  EXPECT_TRUE(on_terminal.Err().ends_with("\n")) << on_terminal.Err();
  EXPECT_EQ(on_terminal.Out(), "sent up (20200 bytes)\n");
  // The blocks that went again are counted apart: the file is whole once.
  // The terminal ends the line with CR LF.
  const std::string& drawn = on_terminal.Err();
  const std::string body = drawn.substr(0, drawn.find_last_not_of(" \r\n") + 1);
  const std::string last = body.substr(body.rfind('\r') + 1) + "\n";
  // The last state is the whole transfer's: its size, time and rate.
  EXPECT_TRUE(last.starts_with("upload 19.73 KiB in 0:0")) << drawn;
  EXPECT_NE(last.find("/s, 1 resend, "), std::string::npos) << drawn;
  EXPECT_TRUE(last.ends_with(" KiB resent\n")) << drawn;
  EXPECT_EQ(drawn.find("(10"), drawn.find("(100%)")) << "nothing past the size: " << drawn;

  Program download({PLINKARD_CLI_EXE, "recv", "A", "a", "--server", server_->Address()}, Env(),
                   true);
  ASSERT_EQ(download.Wait(), 0) << download.Err();
  EXPECT_TRUE(download.Err().starts_with("\rdownload ")) << download.Err();
  EXPECT_NE(download.Err().find("19.73 KiB"), std::string::npos) << download.Err();
  EXPECT_NE(download.Err().find("/s, 5 resends"), std::string::npos) << download.Err();

  // A narrow terminal: every redraw fits its line, so none wraps onto a
  // new one, and the last state still says what was done.
  for (const int columns : {40, 24}) {
    Program narrow({PLINKARD_CLI_EXE, "recv", std::string("N").append(std::to_string(columns)),
                    "narrow", "--server", server_->Address()},
                   Env(), true, -1, columns);
    ASSERT_EQ(narrow.Wait(), 0) << narrow.Err();
    const std::string& shown = narrow.Err();
    const std::string lines = shown.substr(0, shown.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(lines.find('\n'), std::string::npos) << shown;
    std::size_t from = 0;
    while (from < lines.size()) {
      std::size_t next = lines.find('\r', from + 1);
      if (next == std::string::npos) next = lines.size();
      const std::string drawn_now = lines.substr(from + 1, next - from - 1);
      EXPECT_LT(drawn_now.find_last_not_of(' ') + 1, static_cast<std::size_t>(columns)) << shown;
      EXPECT_LT(drawn_now.size(), static_cast<std::size_t>(columns)) << shown;
      from = next;
    }
    EXPECT_NE(lines.substr(lines.rfind('\r') + 1).find("download 19.73 KiB in "), std::string::npos)
        << shown;
  }

  // -vv tells each block the download asks for again; -v does not.
  const Ran twice = Cli({"recv", "VV", "twice", "-vv", "--server", server_->Address()});
  ASSERT_EQ(twice.status, 0) << Said(twice);
  EXPECT_NE(twice.err.find("plinkard: recv: block "), std::string::npos) << twice.err;
  EXPECT_NE(twice.err.find(" asked for again\n"), std::string::npos) << twice.err;
  const Ran once = Cli({"recv", "V", "once", "-v", "--server", server_->Address()});
  ASSERT_EQ(once.status, 0) << Said(once);
  EXPECT_EQ(once.err.find("asked for again"), std::string::npos) << once.err;

  Program switched_off(
      {PLINKARD_CLI_EXE, "recv", "B", "b", "--server", server_->Address(), "--no-progress"}, Env(),
      true);
  ASSERT_EQ(switched_off.Wait(), 0) << switched_off.Err();
  EXPECT_EQ(switched_off.Err(), "");

  const Ran off_terminal = Cli({"send", "up", "--server", server_->Address()});
  ASSERT_EQ(off_terminal.status, 0) << Said(off_terminal);
  EXPECT_EQ(off_terminal.err, "");
}

}  // namespace
}  // namespace plk::test
