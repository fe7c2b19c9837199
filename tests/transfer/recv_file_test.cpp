// Downloads against the fake server: requests byte for byte, damaged and
// out-of-order packets asked for again, and every way a download ends, with
// what each leaves at the output path.
#include "transfer/recv_file.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "status/status.h"
#include "status/text.h"
#include "transfer/packet.h"
#include "transfer/progress.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class RecvFileTest : public TransferTest {
 protected:
  bool Exists(const char* name) { return fs::exists(dir_ / name); }
};

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Bytes Resend(std::uint32_t e) {
  unsigned char out[12];
  BuildResendRequest(out, e);
  return Bytes(reinterpret_cast<char*>(out), 12);
}
const Bytes kNotice = TokenBytes("ERRPKT");
const Bytes kConfirm = TokenBytes("RCVCPL");

// Every packet of a file, back to back.
Bytes StreamOf(const Bytes& file) {
  Bytes all;
  for (const Bytes& p : PacketsOf(file)) all += p;
  return all;
}

// The request, the file's packets in one go, the confirmation.
Conversation ServeFile(const std::string& name, const Bytes& file) {
  return {ExpectBytes(GetRequest(name)), Reply(StreamOf(file)), ExpectBytes(kConfirm)};
}

TEST(ResendField, IsTheExpectedBlocksLowBytesBehindBlanks) {
  struct Case {
    std::uint32_t e;
    Bytes field;
  };
  const Case cases[] = {
      {1, Bytes("\x20\x20\x20\x01", 4)},          {300, Bytes("\x20\x20\x2C\x01", 4)},
      {256, Bytes("\x20\x20\x20\x20", 4)},        {0x01020304, Bytes("\x04\x03\x02\x01", 4)},
      {0x00010203, Bytes("\x20\x03\x02\x01", 4)},
  };
  for (const Case& c : cases) {
    unsigned char out[12];
    BuildResendRequest(out, c.e);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 12), TokenBytes("ERRPKT") + c.field) << c.e;
  }
}

TEST_F(RecvFileTest, AWholeFileArrivesAndIsConfirmed) {
  const Bytes file = Pattern(700 * 1010 + 77, 9);
  Conversation serve = {ExpectBytes(GetRequest("ORDERS"))};
  Bytes stream;
  for (const Bytes& p : PacketsOf(file)) stream += p;
  // Odd pieces, so packets straddle every read of the client.
  serve.push_back(ReplyInPieces(stream, 7777, 0));
  serve.push_back(ExpectBytes(TokenBytes("RCVCPL")));
  FakeServer server(Login() + serve);
  LogIn(server);

  ASSERT_EQ(fnRecvFile("ORDERS", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  FinishAsScripted(server);
}

TEST_F(RecvFileTest, AnEmptyLastPacketMakesAnEmptyFile) {
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("X")), Reply(LastPacket("")),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("X", "in.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Exists("in.bin"));
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), "");
  FinishAsScripted(server);
}

// What the client sends and ends with for streams of packets the server
// sends in one go: each case is a stream after the request and the client's
// answers to it, then (when the client asked) the rest the server sends.
struct StreamCase {
  const char* name;
  Bytes first;    // what the server sends after the request
  Bytes answers;  // what the client must send back to it
  Bytes second;   // what the server sends then (empty: nothing more)
  int result;
};

TEST_F(RecvFileTest, RepeatsAreHarmlessOnlyAfterARequestOfOurs) {
  const Bytes file = Pattern(5 * 1010 + 33, 2);
  const auto p = PacketsOf(file);  // blocks 1..5 and the LASTXX packet
  Bytes bad2 = p[1], bad3 = p[2];
  bad2[1022] = 'x';
  bad3[1023] = 'x';
  // Block 3's data under block 1's number, as a fault-injecting proxy makes
  // it: whole, well marked, and lower than expected.
  Bytes renumbered = p[2];
  renumbered.replace(8, 4, BigEndian(1));
  const Bytes rest = p[2] + p[3] + p[4] + p[5];
  const StreamCase cases[] = {
      // Nothing asked for: a lower number is block E with a damaged number,
      // so block E is asked for again and the LASTXX behind it refused.
      {"renumbered block, then LASTXX", p[0] + p[1] + renumbered + p[5], Resend(3) + kNotice, rest,
       0},
      {"repeat of the last block", p[0] + p[1] + p[1], Resend(3), rest, 0},
      // The server goes back after our request, to an earlier block than
      // the one asked for: the repeats on the way are harmless.
      {"repeats after our request", p[0] + p[1] + bad3 + p[3], Resend(3) + kNotice,
       p[0] + p[1] + rest, 0},
      // Two requests for one block, and the server goes back for each: the
      // second going-back arrives after block 2 came and is harmless too.
      {"two requests, two going-backs", p[0] + bad2 + bad3 + p[3], Resend(2) + Resend(2) + kNotice,
       p[1] + p[2] + p[3] + p[1] + p[2] + p[3] + p[4] + p[5], 0},
      // A gap while nothing is missing yet: refused, and the LASTXX behind
      // it too.
      {"gap", p[0] + p[2] + p[5], kNotice + kNotice, p[1] + rest, 0},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation serve = {ExpectBytes(GetRequest("R")), Reply(c.first), ExpectBytes(c.answers)};
    if (!c.second.empty()) serve.push_back(Reply(c.second));
    FakeServer server(Login() + serve + Conversation{Hold(kTestWaitMs)});
    LogIn(server);
    EXPECT_EQ(fnRecvFile("R", "in.bin"), c.result) << g_state.ErrorText;
    EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
    ASSERT_TRUE(Finish(server));
    const ConnectionRecord r = server.Connection(0);
    EXPECT_EQ(r.failure, "");
    // Every later repeat is answered with the short notice, then the file
    // is confirmed once.
    const Bytes after = r.received.substr(33 + 9 + c.answers.size());
    ASSERT_GE(after.size(), kConfirm.size());
    EXPECT_EQ(after.substr(after.size() - 8), kConfirm);
    for (std::size_t at = 0; at + 8 < after.size(); at += 8) {
      EXPECT_EQ(after.substr(at, 8), kNotice) << at;
    }
    fs::remove(dir_ / "in.bin");
  }
}

// The proxy's renumbered block with nothing sent again: the download must
// not end as a success with a file a block short.
TEST_F(RecvFileTest, ARenumberedBlockNeverEndsTheFileShort) {
  const Bytes file = Pattern(3 * 1010 + 40, 8);
  const auto p = PacketsOf(file);
  Bytes renumbered = p[2];
  renumbered.replace(8, 4, BigEndian(1));
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("P")),
                                           Reply(p[0] + p[1] + renumbered + p[3]),
                                           ExpectBytes(Resend(3) + kNotice), CloseConnection()});
  LogIn(server);
  WriteFileBytes("in.bin", "unread");
  EXPECT_EQ(fnRecvFile("P", "in.bin"), -21);
  EXPECT_STREQ(g_state.ErrorText, "[S2103]:read socket failed \n");
  EXPECT_EQ(ReadFileBytes("in.bin"), "unread");
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
  FinishAsScripted(server);
}

TEST_F(RecvFileTest, DamagedPacketsAreAskedForAgainByNumber) {
  const Bytes file = Pattern(2 * 1010 + 1, 4);
  const auto p = PacketsOf(file);
  Bytes bad_marker = p[0];
  bad_marker[1023] = 'x';
  Bytes huge_count = LastPacket(file.substr(2020), 1011);
  FakeServer server(Login() +
                    Conversation{ExpectBytes(GetRequest("D")), Reply(bad_marker),
                                 ExpectBytes(TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x01", 4)),
                                 Reply(p[0]), Reply(p[1]),
                                 // A count beyond the data field.
                                 Reply(huge_count),
                                 ExpectBytes(TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x03", 4)),
                                 Reply(p[2]), ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("D", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  FinishAsScripted(server);
}

// A server that goes on streaming after a damaged block: the LASTXX packet
// that was already under way must not end the file short.
TEST_F(RecvFileTest, ALastPacketInFlightWhileABlockIsMissingIsRefused) {
  const Bytes file = Pattern(3 * 1010 + 40, 8);
  const auto p = PacketsOf(file);  // blocks 1..3 and the LASTXX packet
  Bytes bad = p[1];
  bad[1022] = '\0';
  const Bytes resend2 = TokenBytes("ERRPKT") + Bytes("\x20\x20\x20\x02", 4);
  const Bytes refuse = TokenBytes("ERRPKT");
  FakeServer server(Login() +
                    Conversation{ExpectBytes(GetRequest("P")), Reply(p[0] + bad + p[2] + p[3]),
                                 ExpectBytes(resend2 + refuse + refuse), Reply(p[1] + p[2] + p[3]),
                                 ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("P", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  FinishAsScripted(server);
}

TEST_F(RecvFileTest, TheQualifierFollowsASemicolonOnlyWhenSet) {
  FakeServer server(std::vector<Conversation>{
      Login() + Conversation{ExpectBytes(GetRequest("NAME;Q2345678901")), ReplyToken("NODATA")},
      Login() + Conversation{ExpectBytes(GetRequest("NAME")), ReplyToken("NODATA")}});
  LogIn(server);
  CopyText(g_state.GetQualifier, "Q2345678901");
  EXPECT_EQ(fnRecvFile("NAME", "in.bin"), 2);
  fnCloseSocket();
  LogIn(server);
  g_state.GetQualifier[0] = '\0';
  EXPECT_EQ(fnRecvFile("NAME", "in.bin"), 2);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_EQ(server.Connection(1).failure, "");
}

struct EndCase {
  const char* name;
  Conversation after_request;
  int result;
  int error_code;    // -1: not checked (the platform decides)
  const char* text;  // nullptr: not checked
};

class RecvFileEnds : public RecvFileTest, public ::testing::WithParamInterface<EndCase> {};

// Each way a download ends without a file, once with no file at the output
// path and once with a file the host has not taken yet: the output is as it
// was, no temporary file stays, and the client sent nothing after its
// request.
TEST_P(RecvFileEnds, ResultTextAndTheOutputAsItWas) {
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  const EndCase& c = GetParam();
  const Conversation one = Login() + Conversation{Expect(9)} + c.after_request;
  FakeServer server(std::vector<Conversation>{one, one});
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing output" : "no output");
    if (existing) WriteFileBytes("in.bin", "not yet processed");
    LogIn(server);
    CopyText(g_state.ErrorText, "before\n");
    EXPECT_EQ(fnRecvFile("N", "in.bin"), c.result);
    if (c.error_code >= 0) {
      EXPECT_EQ(g_state.ErrorCode, c.error_code);
    }
    if (c.text != nullptr) {
      EXPECT_STREQ(g_state.ErrorText, c.text);
    }
    if (existing) {
      EXPECT_EQ(ReadFileBytes("in.bin"), "not yet processed");
      EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
    } else {
      EXPECT_TRUE(NamesIn(dir_).empty());
    }
    fnCloseSocket();
  }
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(server.Connection(i).received.size(), 33u + 9u) << i;
  }
}

const Bytes kBlock1 = DataPacket(1, Pattern(1010));

INSTANTIATE_TEST_SUITE_P(
    Ends, RecvFileEnds,
    ::testing::Values(
        EndCase{"no_data", {ReplyToken("NODATA")}, 2, 0, "before\n"},
        EndCase{"no_data_after_blocks", {Reply(kBlock1), ReplyToken("NODATA")}, 2, 0, "before\n"},
        EndCase{"refused_after_blocks",
                {Reply(kBlock1), ReplyToken("ERRPKT")},
                -1,
                1,
                "[S2012]:rejected by the server\n"},
        EndCase{"unknown_token", {ReplyToken("SVRRDY")}, -1, 1, "[S2013]:rejected by the server\n"},
        EndCase{"short_token",
                {Reply("\x8A\x8A"
                       "D"),
                 Hold(1500)},
                -21,
                1,
                "[S2011]:read data error, maybe this line busy!!\n"},
        EndCase{
            "closed_before_token", {CloseConnection()}, -21, 1, "[S2103]:read socket failed \n"},
        EndCase{"closed_mid_packet",
                {Reply(kBlock1.substr(0, 8)), CloseConnection()},
                -21,
                1,
                "[S2103]:read socket failed \n"},
        EndCase{"reset_after_blocks", {Reply(kBlock1), ResetConnection()}, -21, -1, nullptr},
        // One wait of silence in the middle of a packet ends the download:
        // no resend request, no second wait.
        EndCase{"silent_after_token",
                {Reply(kBlock1.substr(0, 8)), Hold(1500)},
                -21,
                1,
                "[S2020]:read data error, a packet stopped after 8 of 1024 bytes\n"},
        EndCase{"silent_mid_packet",
                {Reply(kBlock1 + kBlock1.substr(0, 500)), Hold(1500)},
                -21,
                1,
                "[S2020]:read data error, a packet stopped after 500 of 1024 bytes\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file takes the output's place only when it is whole: while it
// arrives the output holds the host's old file, and the data grows under a
// name of its own beside it.
TEST_F(RecvFileTest, TheOutputKeepsItsOldFileUntilTheNewOneIsWhole) {
  const Bytes file = Pattern(100 * 1010 + 9, 3);
  const auto p = PacketsOf(file);
  Bytes first, rest;
  for (std::size_t i = 0; i < p.size(); ++i) (i < 80 ? first : rest) += p[i];
  fs::create_directories("out");
  WriteFileBytes("out/in.bin", "old");
  std::string during;
  std::vector<std::string> names_during;
  const fs::path out = dir_ / "out";
  Step look = [&](Session&) {
    during = ReadFileBytes(out / "in.bin");
    names_during = NamesIn(out);
    return true;
  };
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("W")), Reply(first), Pause(200),
                                           look, Reply(rest), ExpectBytes(kConfirm)});
  LogIn(server);
  const std::string path = (fs::path("out") / "in.bin").string();
  ASSERT_EQ(fnRecvFile("W", path.c_str()), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes("out/in.bin"), file);
  EXPECT_EQ(NamesIn(out), std::vector<std::string>{"in.bin"});
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(during, "old");
  ASSERT_EQ(names_during.size(), 2u);
  EXPECT_EQ(names_during[0], "in.bin");
  const std::string prefix = "in.bin." + std::to_string(platform::CurrentProcessId()) + "-";
  EXPECT_TRUE(names_during[1].starts_with(prefix) && names_during[1].ends_with(".part"))
      << names_during[1];
}

// A server that sends the same bad packet again and again ends the download
// after kMaxSetbacks of them; one short of that, a good block still comes
// through.
TEST_F(RecvFileTest, TheSameBadPacketAgainAndAgainEndsTheDownload) {
  const Bytes file = Pattern(1010 + 5, 7);
  const auto p = PacketsOf(file);
  Bytes damaged = p[0];
  damaged[1022] = 'x';
  const Bytes gap = DataPacket(5, Pattern(1010));
  auto times = [](const Bytes& packet, int n) {
    Bytes all;
    for (int i = 0; i < n; ++i) all += packet;
    return all;
  };
  struct Case {
    const char* name;
    Bytes stream;
    Bytes answers;  // what the client sends to it
    int block;      // the one that never came
  };
  const Case cases[] = {
      {"damaged block", times(damaged, kMaxSetbacks + 3), times(Resend(1), kMaxSetbacks), 1},
      {"the same gap", times(gap, kMaxSetbacks + 3), times(kNotice, kMaxSetbacks), 1},
      // Block 1 again and again after block 1: asked for block 2, the
      // answer to that, asked again...
      {"the same repeat", p[0] + times(p[0], kMaxSetbacks + 3),
       times(Resend(2) + kNotice, kMaxSetbacks / 2), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("B")), Reply(c.stream),
                                             ExpectBytes(c.answers), Hold(kTestWaitMs)});
    LogIn(server);
    EXPECT_EQ(fnRecvFile("B", "in.bin"), -21);
    EXPECT_EQ(g_state.ErrorCode, 1);
    EXPECT_EQ(std::string(g_state.ErrorText),
              "[S2021]:block " + std::to_string(c.block) + " did not come after " +
                  std::to_string(kMaxSetbacks) + " damaged or out-of-order packets\n");
    EXPECT_TRUE(NamesIn(dir_).empty());
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(server.Connection(0).failure, "");
    EXPECT_EQ(server.Connection(0).received.size(), 33u + 9u + c.answers.size());
  }

  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("B")),
                                           Reply(times(damaged, kMaxSetbacks - 1) + p[0] + p[1]),
                                           ExpectBytes(times(Resend(1), kMaxSetbacks - 1)),
                                           ExpectBytes(kConfirm)});
  LogIn(server);
  EXPECT_EQ(fnRecvFile("B", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes("in.bin"), file);
  FinishAsScripted(server);
}

// Every message of a download that cannot be sent fails with -22 and a text
// of its own; only a file that is whole stays, at the output path.
TEST_F(RecvFileTest, ASendThatFailsHasItsOwnText) {
  const Bytes file = Pattern(1010 + 5, 7);
  const auto p = PacketsOf(file);
  Bytes damaged = p[0];
  damaged[1022] = 'x';
  // The client's own sends are made to fail through the progress hooks,
  // which run on its thread right before the message goes out; the
  // server's sends must not meet the fault.
  struct Case {
    const char* name;
    Bytes stream;  // after the request
    bool at_end;   // the fault hits the confirmation, not a resend
  };
  const Case cases[] = {
      {"resend request", damaged, false},
      {"out-of-order notice", DataPacket(3, Pattern(1010)), false},
      {"confirmation", p[0] + p[1], true},
  };
  const std::string reset_text = "[C10054]:" + std::string(SocketErrorName(10054));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes("in.bin", "old");
    FakeServer server(Login() + Conversation{Expect(9), Reply(c.stream), Hold(kTestWaitMs)});
    LogIn(server);
    static bool at_end;
    at_end = c.at_end;
    const ProgressObserver arm{nullptr, nullptr,
                               [](void*, std::uint32_t) {
                                 if (!at_end) {
                                   platform::FailNextSocketCall(platform::SocketCall::kSend, 10054);
                                 }
                               },
                               [](void*) {
                                 if (at_end) {
                                   platform::FailNextSocketCall(platform::SocketCall::kSend, 10054);
                                 }
                               },
                               nullptr};
    SetProgressObserver(&arm);
    EXPECT_EQ(fnRecvFile("N", "in.bin"), -22);
    SetProgressObserver(nullptr);
    EXPECT_EQ(g_state.ErrorCode, 10054);
    const std::string text = g_state.ErrorText;
    if (c.at_end) {
      EXPECT_EQ(text, "[S2019]:in.bin received whole, but the confirmation could not be sent : " +
                          reset_text + "\n");
      EXPECT_EQ(ReadFileBytes("in.bin"), file);
    } else {
      EXPECT_EQ(text, "[S2018]:send data to server error : " + reset_text + "\n");
      EXPECT_EQ(ReadFileBytes("in.bin"), "old");
    }
    EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(server.Connection(0).received.size(), 33u + 9u);
  }

  WriteFileBytes("in.bin", "old");
  FakeServer server(Login() + Conversation{Hold(kTestWaitMs)});
  LogIn(server);
  platform::FailNextSocketCall(platform::SocketCall::kSend, 10054);
  EXPECT_EQ(fnRecvFile("N", "in.bin"), -22);
  EXPECT_EQ(std::string(g_state.ErrorText),
            "[S2018]:send data to server error : " + reset_text + "\n");
  EXPECT_EQ(ReadFileBytes("in.bin"), "old");
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
  ASSERT_TRUE(Finish(server));
}

// A write that fails (a full disk) ends the download; the output keeps the
// host's file and the part written goes.
TEST_F(RecvFileTest, AWriteThatFailsLeavesTheOutputAsItWas) {
  const Bytes file = Pattern(200 * 1010, 5);
  Conversation serve = {Expect(9)};
  for (const Bytes& packet : PacketsOf(file)) serve.push_back(Reply(packet));
  FakeServer server(Login() + serve + Conversation{Hold(kTestWaitMs)});
  WriteFileBytes("in.bin", "old");
  LogIn(server);
  platform::InjectWriteFault(70 * 1010);
  EXPECT_EQ(fnRecvFile("N", "in.bin"), -1);
  platform::InjectWriteFault(-1);
  EXPECT_EQ(std::string(g_state.ErrorText).rfind("[S2015]:write in.bin file error:", 0), 0u)
      << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes("in.bin"), "old");
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 9u);
}

// A whole file that cannot take the output's place (a folder appeared
// there meanwhile) fails before the server is told it arrived, so the data
// is not lost on the server's side either; the temporary file goes.
TEST_F(RecvFileTest, AFileThatCannotTakeTheOutputsPlaceIsNotConfirmed) {
  const Bytes file = Pattern(3 * 1010 + 2, 6);
  Conversation serve = {ExpectBytes(GetRequest("F")), [&](Session&) {
                          fs::remove(dir_ / "in.bin");
                          fs::create_directories(dir_ / "in.bin" / "inside");
                          return true;
                        }};
  for (const Bytes& packet : PacketsOf(file)) serve.push_back(Reply(packet));
  FakeServer server(Login() + serve + Conversation{Hold(kTestWaitMs)});
  WriteFileBytes("in.bin", "old");
  LogIn(server);
  EXPECT_EQ(fnRecvFile("F", "in.bin"), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_EQ(text.rfind("[S2022]:put the received file in place as in.bin error:", 0), 0u) << text;
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
  EXPECT_TRUE(fs::is_directory(dir_ / "in.bin" / "inside"));
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 9u);
}

// An existing output that could not be written in place is not replaced
// either: refused before anything is sent. (Where the process may write
// every file, as root on POSIX, the file is replaced as any other.)
TEST_F(RecvFileTest, AReadOnlyOutputIsRefusedBeforeAnythingIsSent) {
  const Bytes file = Pattern(1010 + 1, 3);
  WriteFileBytes("in.bin", "keep me");
  fs::permissions(dir_ / "in.bin",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const bool refused = platform::CheckWritable("in.bin") != 0;
  FakeServer server(Login() + (refused ? Conversation{Hold(200)} : ServeFile("R", file)));
  LogIn(server);
  if (refused) {
    EXPECT_EQ(fnRecvFile("R", "in.bin"), -1);
    const std::string text = g_state.ErrorText;
    EXPECT_EQ(text.rfind("[S2010]:create in.bin file error:", 0), 0u) << text;
    EXPECT_EQ(ReadFileBytes("in.bin"), "keep me");
  } else {
    EXPECT_EQ(fnRecvFile("R", "in.bin"), 0) << g_state.ErrorText;
    EXPECT_EQ(ReadFileBytes("in.bin"), file);
  }
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"in.bin"});
  ASSERT_TRUE(Finish(server));
  if (refused) {
    EXPECT_EQ(server.Connection(0).received.size(), 33u);
  }
  fs::permissions(dir_ / "in.bin", fs::perms::owner_write, fs::perm_options::add);
}

// An output that is a device has no half file to hide and cannot be
// replaced: it is written directly, and nothing appears beside it.
TEST_F(RecvFileTest, ADeviceOutputIsWrittenDirectly) {
  const bool windows = platform::EndsFolderPart('\\');
  const char* device = windows ? "NUL" : "/dev/null";
  EXPECT_EQ(platform::KindOf(device), platform::PathKind::kOther);
  FakeServer server(Login() + ServeFile("D", Pattern(2 * 1010 + 7, 1)));
  LogIn(server);
  EXPECT_EQ(fnRecvFile("D", device), 0) << g_state.ErrorText;
  EXPECT_EQ(platform::KindOf(device), platform::PathKind::kOther);
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{});
  FinishAsScripted(server);
}

// The temporary file is made anew: a name that a running download holds,
// or a link planted to make the download write elsewhere, is passed over and
// left alone, a bounded number of times; what a killed run with our process
// id left goes.
TEST_F(RecvFileTest, ATakenTemporaryNameIsPassedOverAndLeftAlone) {
  const Bytes file = Pattern(1010 + 3, 2);
  const std::string prefix = "in.bin." + std::to_string(platform::CurrentProcessId()) + "-";
  std::string seen;
  Step look = [&](Session&) {
    for (const std::string& n : NamesIn(dir_)) {
      if (n.starts_with(prefix)) seen = n;
    }
    return true;
  };
  FakeServer first(Login() + Conversation{ExpectBytes(GetRequest("T")), look, Reply(StreamOf(file)),
                                          ExpectBytes(kConfirm)});
  LogIn(first);
  ASSERT_EQ(fnRecvFile("T", "in.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(first));
  ASSERT_TRUE(seen.ends_with(".part")) << seen;
  const unsigned long used = std::stoul(seen.substr(prefix.size()));
  auto name = [&](unsigned long n) { return prefix + std::to_string(n) + ".part"; };

  // The next names: one a running download holds (its lock), a link to a
  // file outside where the system lets a test make one, and what a killed
  // run with our process id left, which nobody holds.
  auto hold = [&](unsigned long n, const std::string& bytes) {
    WriteFileBytes(name(n), bytes);
    platform::FileDescriptor fd(
        platform::OpenLocked(name(n).c_str(), platform::kOpenRead | platform::kOpenWrite));
    EXPECT_TRUE(fd.Valid()) << name(n);
    return fd;
  };
  std::vector<platform::FileDescriptor> holders;
  holders.push_back(hold(used + 1, "someone's"));
  WriteFileBytes("victim", "untouched");
  std::error_code ec;
  fs::create_symlink(dir_ / "victim", dir_ / name(used + 2), ec);
  if (ec) holders.push_back(hold(used + 2, "someone else's"));
  WriteFileBytes(name(used + 3), "a killed run's");
  FakeServer second(Login() + ServeFile("T", file));
  LogIn(second);
  ASSERT_EQ(fnRecvFile("T", "in.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(second));
  EXPECT_EQ(ReadFileBytes("in.bin"), file);
  EXPECT_EQ(ReadFileBytes(name(used + 1)), "someone's");
  EXPECT_EQ(ReadFileBytes("victim"), "untouched");
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / name(used + 2))));
  EXPECT_FALSE(fs::exists(name(used + 3))) << "the leftover goes, its name taken";

  // Every name it would try held: it gives up before sending anything, and
  // the text names the name that is taken.
  for (unsigned long n = used + 4; n < used + 4 + 64; ++n) holders.push_back(hold(n, "taken"));
  FakeServer third(Login() + Conversation{Hold(200)});
  LogIn(third);
  EXPECT_EQ(fnRecvFile("T", "in.bin"), -1);
  char exists[128];
  platform::ErrnoText(EEXIST, exists, sizeof exists);
  EXPECT_NE(std::string(g_state.ErrorText).find(std::string(".part file error:") + exists),
            std::string::npos)
      << g_state.ErrorText;
  EXPECT_EQ(std::string(g_state.ErrorText).rfind("[S2010]:create " + prefix, 0), 0u)
      << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes("in.bin"), file);
  ASSERT_TRUE(Finish(third));
  EXPECT_EQ(third.Connection(0).received.size(), 33u);
}

// The temporary name: beside the output, unique per process and call, and
// within the platform's bounds.
TEST(DownloadTempName, LiesBesideTheOutputWithinTheBounds) {
  const std::string pid = std::to_string(platform::CurrentProcessId());
  char temp[platform::kMaxPathLength + 1];
  ASSERT_TRUE(MakeDownloadTempName(temp, "in.bin", 7));
  EXPECT_EQ(std::string(temp), "in.bin." + pid + "-7.part");
  ASSERT_TRUE(MakeDownloadTempName(temp, "dir/sub/in.bin", 8));
  EXPECT_EQ(std::string(temp), "dir/sub/in.bin." + pid + "-8.part");

  // A name that would grow too long for its folder gives way to the suffix
  // alone in the same folder; so does a path that would grow too long.
  const std::string long_name(platform::kMaxNameLength - 3, 'n');
  ASSERT_TRUE(MakeDownloadTempName(temp, ("dir/" + long_name).c_str(), 9));
  EXPECT_EQ(std::string(temp), "dir/." + pid + "-9.part");
  const std::string suffix = "." + pid + "-1.part";
  const std::string folder(platform::kMaxPathLength - suffix.size() - 4, 'd');
  ASSERT_TRUE(MakeDownloadTempName(temp, (folder + "/in.bin").c_str(), 1));
  EXPECT_EQ(std::string(temp), folder + "/" + suffix);
  // Where even that is too long, there is no name.
  EXPECT_FALSE(MakeDownloadTempName(temp, (folder + "dddd/in.bin").c_str(), 1));

  for (const char* bad : {"", "dir/"}) {
    EXPECT_FALSE(MakeDownloadTempName(temp, bad, 1)) << bad;
    EXPECT_STREQ(temp, "");
  }
  char small[8];
  EXPECT_FALSE(MakeDownloadTempName(small, "in.bin", 1));
  EXPECT_STREQ(small, "");

  if (platform::EndsFolderPart('\\')) {
    // Windows: either separator, or a drive's colon, ends the folder part.
    ASSERT_TRUE(MakeDownloadTempName(temp, ("C:" + long_name).c_str(), 2));
    EXPECT_EQ(std::string(temp), "C:." + pid + "-2.part");
    ASSERT_TRUE(MakeDownloadTempName(temp, ("a\\b/" + long_name).c_str(), 3));
    EXPECT_EQ(std::string(temp), "a\\b/." + pid + "-3.part");
    ASSERT_TRUE(MakeDownloadTempName(temp, ("a/b\\" + long_name).c_str(), 4));
    EXPECT_EQ(std::string(temp), "a/b\\." + pid + "-4.part");
    EXPECT_FALSE(MakeDownloadTempName(temp, "dir\\", 1));
  } else {
    // A backslash is part of a name here.
    ASSERT_TRUE(MakeDownloadTempName(temp, "a\\b", 5));
    EXPECT_EQ(std::string(temp), "a\\b." + pid + "-5.part");
  }
}

TEST_F(RecvFileTest, NothingIsSentWhenTheFileCannotBeMade) {
  FakeServer server(Login() + Conversation{Hold(200)});
  LogIn(server);
  EXPECT_EQ(fnRecvFile("N", "missing-dir/in.bin"), -1);
  const std::string text = g_state.ErrorText;
  EXPECT_EQ(text.rfind("[S2010]:create missing-dir/in.bin file error:", 0), 0u) << text;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u);
}

TEST_F(RecvFileTest, ARequestTooLongForOnePacketIsNotSent) {
  const std::string fits(1023 - 8, 'n');
  const std::string too_long(1024 - 8, 'n');
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest(fits)), ReplyToken("NODATA")});
  LogIn(server);
  EXPECT_EQ(fnRecvFile(too_long.c_str(), "in.bin"), -1);
  EXPECT_EQ(std::string(g_state.ErrorText).rfind("[S2014]:request name too long", 0), 0u);
  EXPECT_FALSE(Exists("in.bin"));
  EXPECT_EQ(fnRecvFile(nullptr, "in.bin"), -1);
  EXPECT_STREQ(g_state.ErrorText, "[S2023]:no request name or no output path given\n");
  EXPECT_EQ(fnRecvFile("N", nullptr), -1);
  // An empty output path says so, not what the system makes of the name.
  EXPECT_EQ(fnRecvFile("N", ""), -1);
  EXPECT_STREQ(g_state.ErrorText, "[S2027]:the output path is empty\n");
  EXPECT_EQ(fnRecvFile(fits.c_str(), "in.bin"), 2);
  FinishAsScripted(server);
}

}  // namespace
}  // namespace plk::test
