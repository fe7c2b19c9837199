// A hostile server against both transfers: LASTXX counts that cannot be
// right, block numbers that jump or go back, requests answered the same way
// for ever, packets dribbled a byte at a time, floods after the end, and
// silence at every step. Whatever the server does, a transfer ends within
// its bound, and it ends with the whole file or with a failure that leaves
// nothing behind: never with a short file reported as received.
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/call_observer.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

// The read time-out of the rows that time out; each must end within
// kBoundFactor of it, so a row that waits twice over is caught.
constexpr int kSilenceMs = 1000;
constexpr double kBoundFactor = 1.6;

// Files compared without printing megabytes of bytes on a mismatch.
::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were sent, first difference at byte " << at;
}

Bytes WithBrokenMarker(Bytes packet) {
  packet[1022] = '\0';
  return packet;
}

class HostileServerTest : public TransferTest {
 protected:
  bool Exists(const char* name) { return std::filesystem::exists(dir_ / name); }

  // Plays play after the request "F" and downloads into in.bin.
  int Download(const DownloadPlay& play, std::shared_ptr<DownloadLog> log) {
    server_ = std::make_unique<FakeServer>(
        Login() + Conversation{ExpectBytes(GetRequest("F")), PlayDownload(play, log)});
    LogIn(*server_);
    CopyText(g_state.ErrorText, "before\n");
    const int r = fnRecvFile("F", "in.bin");
    EXPECT_TRUE(Finish(*server_));
    return r;
  }

  // A failure that claims nothing: no file, and a status text of its own.
  void ExpectCleanFailure(int r) {
    EXPECT_NE(r, 0);
    EXPECT_NE(r, 2);
    EXPECT_FALSE(Exists("in.bin"));
    EXPECT_STRNE(g_state.ErrorText, "before\n");
  }

  std::unique_ptr<FakeServer> server_;
};

// --- LASTXX counts ----------------------------------------------------------

struct CountCase {
  const char* name;
  std::uint32_t count;
  bool damaged;  // beyond the data field: asked for again
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class LastCounts : public HostileServerTest, public ::testing::WithParamInterface<CountCase> {};

// Block 1, then a LASTXX packet whose data field is 1010 bytes of the file
// and whose count says c. A count the data field can hold is taken as it
// stands; one beyond it is a damaged packet, asked for again by number, and
// the good LASTXX packet that answers it ends the file.
TEST_P(LastCounts, AreTakenWhenTheFieldHoldsThemAndAskedForAgainOtherwise) {
  const CountCase& c = GetParam();
  const Bytes tail = Pattern(1010, 21);
  const Bytes block = Pattern(1010, 20);
  const std::size_t kept = c.damaged ? 0 : c.count;
  const Bytes file = block + tail.substr(0, c.damaged ? 500 : kept);
  DownloadPlay play;
  play.file = file;
  play.first = {DataPacket(1, block),
                TokenBytes("LASTXX") + BigEndian(c.count) + tail + Bytes("\x8F\x8F", 2)};
  auto log = std::make_shared<DownloadLog>();
  ASSERT_EQ(Download(play, log), 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
  if (c.damaged) {
    ASSERT_FALSE(log->heard.empty());
    EXPECT_EQ(log->heard.front(), "R2");
  } else {
    EXPECT_EQ(log->heard, std::vector<std::string>{"C"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LastCounts,
    ::testing::Values(CountCase{"zero", 0, false}, CountCase{"one_short_of_a_block", 1009, false},
                      CountCase{"the_whole_field", 1010, false},
                      CountCase{"one_past_the_field", 1011, true},
                      CountCase{"far_past_the_field", 65535, true},
                      CountCase{"top_bit_alone", 0x80000000u, true},
                      CountCase{"top_bit_over_a_valid_count", 0x800003F1u, true},
                      CountCase{"all_bits", 0xFFFFFFFFu, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Block numbers that jump or go back ---------------------------------------

// A line fault of the kind a fault-injecting proxy makes: the server sends
// blocks 1 and 2, then block 3's data numbered 1 (one bit of its number
// flipped), then LASTXX.
// The "repeat" nobody asked for is the expected block damaged: it is asked
// for again, and the LASTXX packet does not end the file without it.
TEST_F(HostileServerTest, AnUnaskedLowerNumberIsAskedForAgainAndTheFileIsNotCutShort) {
  const Bytes file = Pattern(3 * 1010 + 200, 30);
  const auto p = PacketsOf(file);
  DownloadPlay play;
  play.file = file;
  play.first = {p[0], p[1], DataPacket(1, file.substr(2 * 1010, 1010)), p[3]};
  auto log = std::make_shared<DownloadLog>();
  const int r = Download(play, log);
  EXPECT_EQ(r, 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
  ASSERT_FALSE(log->heard.empty());
  EXPECT_EQ(log->heard.front(), "R3");
}

// A server that goes back further than asked: its repeat of block 1 follows
// the client's own request, so it stays a harmless repeat and is not asked
// about again.
TEST_F(HostileServerTest, ARepeatAfterOurOwnRequestStaysHarmless) {
  const Bytes file = Pattern(3 * 1010 + 9, 31);
  const auto p = PacketsOf(file);
  DownloadPlay play;
  play.file = file;
  play.first = {p[0], WithBrokenMarker(p[1])};
  play.on_request = [&file](std::uint32_t) { return PacketsFrom(file, 1); };
  auto log = std::make_shared<DownloadLog>();
  ASSERT_EQ(Download(play, log), 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
  ASSERT_GE(log->heard.size(), 2u);
  EXPECT_EQ(log->heard.front(), "R2");
  EXPECT_EQ(log->heard.back(), "C");
  for (std::size_t i = 1; i < log->heard.size(); ++i) {
    EXPECT_NE(log->heard[i][0], 'R') << "asked again at message " << i;
  }
}

// Block 2 never comes in the first pass; a server that answers the notice by
// going back to block 1 delivers the file whole.
TEST_F(HostileServerTest, AGapIsNeverClosedByTheLastPacket) {
  const Bytes file = Pattern(4 * 1010 + 77, 32);
  const auto p = PacketsOf(file);
  DownloadPlay play;
  play.file = file;
  play.first = {p[0], p[2], p[3], p[4]};
  bool restarted = false;
  play.on_notice = [&]() {
    if (restarted) return Bytes();
    restarted = true;
    return PacketsFrom(file, 1);
  };
  auto log = std::make_shared<DownloadLog>();
  const int r = Download(play, log);
  ASSERT_EQ(r, 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
}

// --- The same answer for ever -------------------------------------------------

struct EndlessCase {
  const char* name;
  Bytes again;  // what the server sends whatever the client says
};
void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessDownload : public HostileServerTest,
                        public ::testing::WithParamInterface<EndlessCase> {};

// Block 1, then the same wrong packet in answer to every request and notice:
// the client gives up after a bounded number of repeats without progress,
// long before the server would stop.
TEST_P(EndlessDownload, EndsInFailureAfterABoundedNumberOfRepeats) {
  SetTimeoutForTest(Timeout::kRecvWait, kSilenceMs);
  const Bytes file = Pattern(5 * 1010, 33);
  DownloadPlay play;
  play.file = file;
  play.first = {DataPacket(1, file.substr(0, 1010)), GetParam().again};
  const Bytes again = GetParam().again;
  play.on_request = [again](std::uint32_t) { return again; };
  play.on_notice = [again]() { return again; };
  play.max_answers = 3000;
  auto log = std::make_shared<DownloadLog>();
  const int r = Download(play, log);
  ExpectCleanFailure(r);
  EXPECT_LT(log->answers, play.max_answers) << "the client never gave up";
  EXPECT_FALSE(log->confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Repeats, EndlessDownload,
    ::testing::Values(EndlessCase{"damaged", WithBrokenMarker(DataPacket(2, Pattern(1010, 34)))},
                      EndlessCase{"out_of_order", DataPacket(5, Pattern(1010, 35))},
                      EndlessCase{"unasked_lower", DataPacket(1, Pattern(1010, 36))},
                      EndlessCase{"bad_count", LastPacket(Pattern(20, 37), 5000)}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndlessUploadCase {
  const char* name;
  bool after_every_packet;  // else after every LASTXX packet only
};
void PrintTo(const EndlessUploadCase& c, std::ostream* os) { *os << c.name; }

class EndlessUpload : public HostileServerTest,
                      public ::testing::WithParamInterface<EndlessUploadCase> {};

// A server that asks for block 1 again and again never confirms: the upload
// ends in failure after a bounded number of repeats without progress.
TEST_P(EndlessUpload, EndsInFailureAfterABoundedNumberOfRepeats) {
  SetTimeoutForTest(Timeout::kRecvWait, kSilenceMs);
  SetTimeoutForTest(Timeout::kRecvPoll, 200);
  WriteFileBytes(dir_ / "up.bin", Pattern(2 * 1010 + 5, 38));
  constexpr int kMaxAsks = 5000;
  auto log = std::make_shared<UploadLog>();
  int asks = 0;
  const bool every = GetParam().after_every_packet;
  FakeServer server(Login() +
                    ServeUpload(log, [&](Session& s, UploadLog&, const ReceivedPacket& p) {
                      if (!every && p.token != "LASTXX") return true;
                      if (asks >= kMaxAsks) return ConfirmAfterLast(s, *log, p);
                      ++asks;
                      return s.Send(ServerResend(1));
                    }));
  LogIn(server);
  CopyText(g_state.ErrorText, "before\n");
  const int r = fnSendFile("up.bin");
  EXPECT_NE(r, 0);
  EXPECT_STRNE(g_state.ErrorText, "before\n");
  EXPECT_TRUE(Finish(server));
  EXPECT_LT(asks, kMaxAsks) << "the client never gave up";
}

INSTANTIATE_TEST_SUITE_P(Asks, EndlessUpload,
                         ::testing::Values(EndlessUploadCase{"after_every_last_packet", false},
                                           EndlessUploadCase{"after_every_packet", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A resend request for a block the file does not have cannot come from a
// server that follows the stream: answering it with an empty LASTXX packet
// would let the server store the file cut at the block it really wanted. It
// is ignored like a request numbered 0, and the request that follows is
// served.
TEST_F(HostileServerTest, AResendRequestPastTheFilesEndIsIgnored) {
  const Bytes file = Uploading(Pattern(3 * 1010 + 44, 39));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log, [](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token == "LASTXX" && l.lasts == 1) {
                        s.Send(ServerResend(1000));
                        s.Send(ServerResend(0x7FFFFFFF));
                        s.Sleep(300);  // room for a wrong answer to show up
                        return s.Send(ServerResend(2));
                      }
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  const std::vector<Bytes> all = PacketsOf(file);
  ASSERT_EQ(log->packets.size(), all.size() + all.size() - 1) << "packets after the first pass";
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(SameBytes(log->packets[all.size() + i - 1].raw, all[i])) << "resent packet " << i;
  }
  EXPECT_TRUE(SameBytes(log->file, file));
}

// --- Pieces and floods ----------------------------------------------------------

TEST_F(HostileServerTest, ADownloadDribbledAByteAtATimeArrivesWhole) {
  const Bytes file = Pattern(2 * 1010 + 3, 40);
  const Bytes stream = PacketsFrom(file, 1);
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("F")),
                                           // The token a byte at a time, then the
                                           // body in small pieces.
                                           ReplyInPieces(stream.substr(0, 8), 1, 20),
                                           ReplyInPieces(stream.substr(8, 1016), 7, 1),
                                           ReplyInPieces(stream.substr(1024), 61, 0),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("F", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
  FinishAsScripted(server);
}

TEST_F(HostileServerTest, AnUploadsAnswersDribbledAByteAtATimeAreUnderstood) {
  SetTimeoutForTest(Timeout::kRecvPoll, 2000);
  const Bytes file = Uploading(Pattern(4 * 1010 + 8, 41));
  auto log = std::make_shared<UploadLog>();
  auto dribble = [](Session& s, const Bytes& b) {
    for (char c : b) {
      if (!s.Send(Bytes(1, c))) return false;
      s.Sleep(15);
    }
    return true;
  };
  FakeServer server(Login() +
                    ServeUpload(log, [&](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      if (l.lasts == 1) return dribble(s, ServerResend(3));
                      dribble(s, TokenBytes("RCVCPL"));
                      return false;
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->lasts, 2);
  EXPECT_EQ(log->packets[PacketsOf(file).size()].number, 3u);
  EXPECT_TRUE(SameBytes(log->file, file));
}

// Whatever follows the LASTXX packet belongs to no download: the file ends
// where its LASTXX packet says.
TEST_F(HostileServerTest, AFloodAfterTheLastPacketIsNotPartOfTheFile) {
  const Bytes file = Pattern(3 * 1010 + 500, 42);
  Bytes flood;
  for (int i = 0; i < 200; ++i) flood += DataPacket(4 + i, Pattern(1010, 43));
  flood += Bytes(50000, '\x8A');
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("F")),
                                           Reply(PacketsFrom(file, 1) + flood),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("F", "in.bin"), 0) << g_state.ErrorText;
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir_ / "in.bin"), file));
  FinishAsScripted(server);
}

// Requests the client must ignore, thousands of them, then the confirmation
// and more requests behind it: one pass of the file, result 0.
TEST_F(HostileServerTest, AFloodOfRequestsAroundTheConfirmationChangesNothing) {
  const Bytes file = Uploading(Pattern(2 * 1010 + 1, 44));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() + ServeUpload(log, [](Session& s, UploadLog&, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      Bytes flood;
                      for (int i = 0; i < 3000; ++i) {
                        flood += ServerResend(i % 2 == 0 ? 0 : 0x80000000u + i);
                      }
                      flood += TokenBytes("RCVCPL");
                      for (int i = 0; i < 3000; ++i) flood += ServerResend(1);
                      s.Send(flood);
                      return false;
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->packets.size(), PacketsOf(file).size());
  EXPECT_EQ(server.Connection(0).received.size(), 33u + 18u + 3 * 1024u);
}

// Talk is no silence, so a server that never stops saying things the client
// ignores must still let the upload end: after a bound of such bytes, not
// only when the server finally goes quiet. The server here stays connected
// and silent afterwards for far longer than the test's read time-out.
TEST_F(HostileServerTest, EndlessTalkAfterTheLastPacketEndsTheUpload) {
  SetTimeoutForTest(Timeout::kRecvWait, 20000);
  const Bytes file = Uploading(Pattern(1010 + 7, 45));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() +
                    ServeUpload(log,
                                [](Session& s, UploadLog&, const ReceivedPacket& p) {
                                  if (p.token != "LASTXX") return true;
                                  Bytes talk;
                                  for (int i = 0; i < 10000; ++i) {
                                    talk += i % 2 == 0 ? TokenBytes("HELLOX") : ServerResend(99);
                                  }
                                  s.Send(talk);
                                  return false;
                                }) +
                    Conversation{Hold(15000)});
  LogIn(server);
  CopyText(g_state.ErrorText, "before\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S2006]:");
  fnCloseSocket();
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->packets.size(), PacketsOf(file).size());
}

// The talk may all have been read before the sending thread runs again
// after its LASTXX packet (a loaded machine): it still counts as talk after
// the last packet, and the upload ends as above, not after a read time-out.
TEST_F(HostileServerTest, TalkReadBeforeTheSenderLooksAgainStillEndsTheUpload) {
  // Silence would end the upload only 8 s after the pause below; the
  // listener's own waits are short, so that joining it costs little.
  SetTimeoutForTest(Timeout::kRecvWait, 8000);
  SetTimeoutForTest(Timeout::kRecvPoll, 500);
  const Bytes file = Uploading(Pattern(1010 + 7, 46));
  FakeServer server(Login() +
                    ServeUpload(std::make_shared<UploadLog>(),
                                [](Session& s, UploadLog&, const ReceivedPacket& p) {
                                  if (p.token != "LASTXX") return true;
                                  Bytes talk;
                                  for (int i = 0; i < 10000; ++i) talk += TokenBytes("HELLOX");
                                  s.Send(talk);
                                  return false;
                                }) +
                    Conversation{Hold(15000)});
  LogIn(server);
  // The sending thread pauses right after the send that carries LASTXX,
  // long enough for the listener to read all the talk.
  const platform::CallObserver pause{
      [](void*, platform::ObservedCall call, const char*, const void* data, std::size_t size,
         long long) {
        if (call != platform::ObservedCall::kSend || data == nullptr) return;
        const std::string_view sent(static_cast<const char*>(data), size);
        if (sent.find("LASTXX") != std::string_view::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
      },
      nullptr};
  platform::SetCallObserver(&pause);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fnSendFile("up.bin"), -21);
  platform::SetCallObserver(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(std::string(g_state.ErrorText).substr(0, 8), "[S2006]:");
  fnCloseSocket();
  ASSERT_TRUE(Finish(server));
}

// --- Silence at every step ----------------------------------------------------------

struct SilenceCase {
  const char* name;
  Conversation after_request;  // what the server sends before it falls silent
  int result;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class DownloadSilence : public HostileServerTest,
                        public ::testing::WithParamInterface<SilenceCase> {};

// Each silence fails the download after one read time-out, not two, and
// leaves no file.
TEST_P(DownloadSilence, FailsAfterOneTimeOut) {
  SetTimeoutForTest(Timeout::kRecvWait, kSilenceMs);
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("F"))} +
                    GetParam().after_request + Conversation{Hold(4 * kSilenceMs)});
  LogIn(server);
  CopyText(g_state.ErrorText, "before\n");
  const auto start = std::chrono::steady_clock::now();
  const int r = fnRecvFile("F", "in.bin");
  const long long ms = ElapsedMs(start);
  EXPECT_EQ(r, GetParam().result) << g_state.ErrorText;
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_FALSE(Exists("in.bin"));
  EXPECT_GE(ms, kSilenceMs - 50);
  EXPECT_LT(ms, kSilenceMs * kBoundFactor) << "waited more than one time-out";
  Finish(server);
}

const Bytes kFirst = DataPacket(1, Pattern(1010, 45));

INSTANTIATE_TEST_SUITE_P(
    Steps, DownloadSilence,
    ::testing::Values(
        SilenceCase{"before_the_first_token", {}, -21},
        SilenceCase{"in_the_middle_of_a_packet", {Reply(kFirst.substr(0, 500))}, -21},
        SilenceCase{"one_byte_short_of_a_packet", {Reply(kFirst.substr(0, 1023))}, -21},
        SilenceCase{"between_packets", {Reply(kFirst + DataPacket(2, Pattern(1010, 46)))}, -21},
        SilenceCase{"after_asking_for_a_damaged_block", {Reply(WithBrokenMarker(kFirst))}, -21}),
    [](const auto& info) { return std::string(info.param.name); });

class UploadSilence : public HostileServerTest,
                      public ::testing::WithParamInterface<SilenceCase> {};

// Each silence fails the upload within one read time-out.
TEST_P(UploadSilence, FailsWithinOneTimeOut) {
  SetTimeoutForTest(Timeout::kRecvWait, kSilenceMs);
  // The listener's polls and the final wait's ticks add their own length to
  // the end of an upload (and on Linux the peer's delayed acknowledgement of
  // the last packet, which counts as our bytes still on their way): short
  // ones keep the bound about the read time-out alone.
  SetTimeoutForTest(Timeout::kRecvPoll, 50);
  SetTimeoutForTest(Timeout::kFinalWaitTick, 20);
  WriteFileBytes(dir_ / "up.bin", Pattern(3 * 1010 + 2, 47));
  auto log = std::make_shared<UploadLog>();
  FakeServer server(Login() + Conversation{Expect(18)} + GetParam().after_request +
                    Conversation{Hold(4 * kSilenceMs)});
  LogIn(server);
  CopyText(g_state.ErrorText, "before\n");
  const auto start = std::chrono::steady_clock::now();
  const int r = fnSendFile("up.bin");
  const long long ms = ElapsedMs(start);
  EXPECT_EQ(r, GetParam().result) << g_state.ErrorText;
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STRNE(g_state.ErrorText, "before\n");
  EXPECT_LT(ms, kSilenceMs * kBoundFactor) << "waited more than one time-out";
  Finish(server);
}

INSTANTIATE_TEST_SUITE_P(Steps, UploadSilence,
                         ::testing::Values(SilenceCase{"no_ready_answer", {}, -21},
                                           // A resend request whose number stops after two bytes.
                                           SilenceCase{
                                               "in_the_middle_of_a_resend_request",
                                               {ReplyToken("SVRRDY"), Expect(4 * 1024),
                                                Reply(TokenBytes("ERRPKT") + Bytes("\0\0", 2))},
                                               1},
                                           SilenceCase{"in_the_middle_of_the_confirmation",
                                                       {ReplyToken("SVRRDY"), Expect(4 * 1024),
                                                        Reply(Bytes("\x8A\x8A"
                                                                    "RCV"))},
                                                       -21}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plk::test
