// Uploads: stored whole under the request's stamp, never replacing a file,
// with every damaged or missing block asked for again.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/server_test.h"

namespace plk::test {
namespace {

class UploadTest : public ServerTest {
 protected:
  // A whole upload as a well-behaved client makes it.
  static void Upload(RawClient& c, const std::string& stamp, const Bytes& file) {
    ASSERT_TRUE(c.Send(PutRequest(stamp)));
    ASSERT_EQ(c.Read(8), TokenBytes("SVRRDY"));
    for (const auto& p : PacketsOf(file)) ASSERT_TRUE(c.Send(p));
    ASSERT_EQ(c.Read(8), TokenBytes("RCVCPL"));
  }
};

class LibraryUpload : public UploadTest, public ::testing::WithParamInterface<std::size_t> {};

// The library's upload arrives byte for byte under a name of ten digits,
// and nothing is left in tmp/.
TEST_P(LibraryUpload, IsStoredWholeUnderItsStamp) {
  StartServer();
  const Bytes file = Pattern(GetParam(), 3);
  ASSERT_NO_FATAL_FAILURE(LibUpload(file));

  const auto names = Names(Area("inbox"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 10u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789"), std::string::npos) << names[0];
  EXPECT_EQ(ReadFileBytes(Area("inbox") / names[0]), file);
  EXPECT_TRUE(Names(Tmp()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, LibraryUpload,
                         ::testing::Values(0, 1, 1010, 3 * 1010 + 7, 200 * 1010 + 3));

// The same stamp twice: the second upload gets a name of its own and the
// first stays as it was.
TEST_F(UploadTest, ASecondUploadWithTheSameStampReplacesNothing) {
  StartServer();
  auto c = LoggedIn();
  const Bytes first = Pattern(2500, 1), second = Pattern(700, 2);
  Upload(*c, "0307140509", first);
  Upload(*c, "0307140509", second);
  EXPECT_EQ(Names(Area("inbox")), (std::vector<std::string>{"0307140509", "0307140509-1"}));
  EXPECT_EQ(ReadFileBytes(Area("inbox") / "0307140509"), first);
  EXPECT_EQ(ReadFileBytes(Area("inbox") / "0307140509-1"), second);
  EXPECT_TRUE(Names(Area("inbox", "bob")).empty());
}

// However many uploads already share the stamp (a host whose clock is
// fixed), the next one is stored under a free name, and so is a confirmed
// download under a name sent/ already holds many times.
TEST_F(UploadTest, AStampThatManyUploadsShareStillGetsAFreeName) {
  StartServer();
  const auto inbox = Area("inbox");
  std::filesystem::create_directories(inbox);
  constexpr int kTaken = 10050;
  WriteFileBytes(inbox / "0101000000", "");
  for (int i = 1; i <= kTaken; ++i) WriteFileBytes(inbox / ("0101000000-" + std::to_string(i)), "");
  auto c = LoggedIn();
  const Bytes first = Pattern(2500, 1), second = Pattern(30, 2);
  Upload(*c, "0101000000", first);
  Upload(*c, "0101000000", second);
  EXPECT_EQ(ReadFileBytes(inbox / ("0101000000-" + std::to_string(kTaken + 1))), first);
  EXPECT_EQ(ReadFileBytes(inbox / ("0101000000-" + std::to_string(kTaken + 2))), second);
}

// An upload that arrives whole but cannot be stored is answered ERRPKT,
// which the client reads before the connection ends, and logged.
TEST_F(UploadTest, AnUploadThatCannotBeStoredIsAnsweredErrpkt) {
  StartServer();
  auto c = Uploading("0202020202");
  ASSERT_TRUE(c);
  // The user's inbox is no folder any more.
  std::filesystem::remove_all(Area("inbox"));
  WriteFileBytes(Area("inbox"), "in the way");
  for (const auto& p : PacketsOf(Pattern(2 * 1010 + 3, 3))) ASSERT_TRUE(c->Send(p));
  EXPECT_EQ(c->Read(8), TokenBytes("ERRPKT"));
  EXPECT_TRUE(c->ClosedWithin(kTestWaitMs));
  EXPECT_TRUE(LogSays("upload 0202020202 not stored: cannot store the upload: Not a directory"));
  EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).empty(); }));
}

// A request whose stamp is not ten digits is refused; the connection goes
// on and takes the next upload.
TEST_F(UploadTest, AStampThatIsNotTenDigitsIsRefused) {
  StartServer();
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(PutRequest("03071405x9")));
  EXPECT_EQ(c->Read(8), TokenBytes("ERRPKT"));
  Upload(*c, "0307140509", Pattern(10, 1));
  EXPECT_EQ(Names(Area("inbox")), std::vector<std::string>{"0307140509"});
}

// One step of a scripted upload: send packet i of the file ('s'), send it
// with a broken marker ('d'), send it with its number replaced by v ('n'),
// send a LASTXX packet whose count does not fit ('c'), or expect the
// server's request to send again from block i ('a').
struct Step {
  char op;
  int i;
  std::uint32_t v = 0;
};

struct ScriptCase {
  const char* name;
  std::size_t size;
  std::vector<Step> steps;
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ResendScript : public UploadTest, public ::testing::WithParamInterface<ScriptCase> {};

// Whatever arrives damaged, out of order, twice or with a number nobody
// asked for, the server asks for the first block it lacks, drops what the
// client had already on the way or was asked to send again, and stores
// exactly the file.
TEST_P(ResendScript, TheServerAsksForTheFirstMissingBlockAndStoresTheFile) {
  StartServer();
  const Bytes file = Pattern(GetParam().size, 9);
  const auto packets = PacketsOf(file);
  auto c = Uploading("1231235959");
  ASSERT_TRUE(c);
  for (const Step& s : GetParam().steps) {
    if (s.op == 'a') {
      ASSERT_EQ(c->Read(12), ServerResend(static_cast<std::uint32_t>(s.i)));
      continue;
    }
    Bytes p = s.op == 'c' ? LastPacket(file.substr(file.size() / 1010 * 1010), 1010)
                          : packets.at(static_cast<std::size_t>(s.i));
    if (s.op == 'd') p[1023] = 0;
    if (s.op == 'n') p.replace(8, 4, BigEndian(s.v));
    ASSERT_TRUE(c->Send(p));
  }
  ASSERT_EQ(c->Read(8), TokenBytes("RCVCPL"));  // and no further request before it
  EXPECT_EQ(ReadFileBytes(Area("inbox") / "1231235959"), file);
  EXPECT_TRUE(Names(Tmp()).empty());
}

// A file of four blocks and 5 bytes: packets 0 to 3 are blocks 1 to 4, 4 is
// the LASTXX packet.
constexpr std::size_t kFour = 4 * 1010 + 5;
INSTANTIATE_TEST_SUITE_P(
    Cases, ResendScript,
    ::testing::Values(
        ScriptCase{"damaged_block_then_blocks_in_flight",
                   kFour,
                   {{'s', 0},
                    {'d', 1},
                    {'s', 2},
                    {'s', 3},
                    {'a', 2},
                    {'s', 1},
                    {'s', 2},
                    {'s', 3},
                    {'s', 4}}},
        // The old LASTXX packet still on its way must not end the file.
        ScriptCase{"gap_with_the_old_last_packet_in_flight",
                   kFour,
                   {{'s', 0},
                    {'s', 2},
                    {'s', 3},
                    {'s', 4},
                    {'a', 2},
                    {'s', 1},
                    {'s', 2},
                    {'s', 3},
                    {'s', 4}}},
        ScriptCase{"damaged_last_packet",
                   kFour,
                   {{'s', 0}, {'s', 1}, {'s', 2}, {'s', 3}, {'d', 4}, {'a', 5}, {'s', 4}}},
        ScriptCase{"last_packet_count_too_large",
                   kFour,
                   {{'s', 0}, {'s', 1}, {'s', 2}, {'s', 3}, {'c', 0}, {'a', 5}, {'s', 4}}},
        ScriptCase{"damaged_only_packet_of_an_empty_file", 0, {{'d', 0}, {'a', 1}, {'s', 0}}},
        // A lower number nobody asked for may be the expected block with a
        // damaged number: the LASTXX behind it must not end the file (one
        // byte stored of 1011, and confirmed, if it did).
        ScriptCase{"lower_number_unasked_in_a_two_packet_file",
                   1011,
                   {{'n', 0, 0}, {'s', 1}, {'a', 1}, {'s', 0}, {'s', 1}}},
        ScriptCase{"earlier_number_in_place_of_the_last_block",
                   3 * 1010 + 5,
                   {{'s', 0}, {'s', 1}, {'n', 2, 1}, {'s', 3}, {'a', 3}, {'s', 2}, {'s', 3}}},
        ScriptCase{"unasked_repeat",
                   kFour,
                   {{'s', 0}, {'s', 0}, {'a', 2}, {'s', 1}, {'s', 2}, {'s', 3}, {'s', 4}}},
        // Asked twice for block 2, the client starts again at it twice: the
        // second run is a repeat it was asked for, and the LASTXX packet
        // that ends it is the file's end.
        ScriptCase{"repeats_of_a_twice_asked_block",
                   3 * 1010 + 5,
                   {{'s', 0},
                    {'d', 1},
                    {'d', 2},
                    {'a', 2},
                    {'a', 2},
                    {'s', 1},
                    {'s', 2},
                    {'s', 1},
                    {'s', 2},
                    {'s', 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends its first packet again and again, never the block
// the server asks for, and what the server asks for 8 times in vain.
struct GiveUpCase {
  const char* name;
  std::size_t size;  // of the file whose first packet is sent
  bool damaged;      // with a broken marker
  int sends;
  std::uint32_t asked;
};
void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }

class GivenUpUpload : public UploadTest, public ::testing::WithParamInterface<GiveUpCase> {};

// A client that never sends the block it is asked for is given up on,
// whether it never resends a damaged block or answers every request with
// a repeat nobody asked for: the connection ends and nothing is stored.
TEST_P(GivenUpUpload, EndsTheConnectionAndStoresNothing) {
  const GiveUpCase& k = GetParam();
  StartServer();
  auto c = Uploading("0101010101");
  ASSERT_TRUE(c);
  Bytes packet = PacketsOf(Pattern(k.size, 1))[0];
  if (k.damaged) packet[1022] = 0;
  for (int i = 0; i < k.sends; ++i) ASSERT_TRUE(c->Send(packet));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(c->Read(12), ServerResend(k.asked)) << i;
  ExpectEndedUnstored(*c, "asked for 8 times in vain");
}

INSTANTIATE_TEST_SUITE_P(Clients, GivenUpUpload,
                         ::testing::Values(GiveUpCase{"never_resends", 2000, true, 9, 1},
                                           GiveUpCase{"repeats_unasked", 3000, false, 10, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Something else than a packet in the middle of an upload ends the
// connection; nothing is stored.
TEST_F(UploadTest, AForeignMessageInsideAnUploadEndsItUnstored) {
  StartServer();
  auto c = Uploading("0101010101");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(PacketsOf(Pattern(3000, 1))[0]));
  ASSERT_TRUE(c->Send(TokenBytes("RCVCPL") + Bytes(1016, 'x')));
  ExpectEndedUnstored(*c, "expected a packet, got");
}

// What a killed server left in tmp/ is removed when a server starts, and
// logged; the uploads a running server on the same folder writes stay, as
// do files that are not uploads.
TEST_F(UploadTest, AStartRemovesTheTemporaryFilesNoRunningServerOwns) {
  StartServer();
  auto live = Uploading("0909090909");
  ASSERT_TRUE(live);
  const auto packets = PacketsOf(Pattern(5 * 1010 + 2, 4));
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(live->Send(packets[i]));
  ASSERT_TRUE(WaitFor([&] { return Names(Tmp()).size() == 1; }));
  const std::string live_name = Names(Tmp())[0];
  WriteFileBytes(Tmp() / "alice-999999-1.part", Pattern(3000, 1));
  WriteFileBytes(Tmp() / "bob-999999-2.part", "");
  WriteFileBytes(Tmp() / "notes.txt", "not an upload");
  // Held by another process's server, as far as the lock tells.
  WriteFileBytes(Tmp() / "held.part", "x");
  platform::FileDescriptor held(::open((Tmp() / "held.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

  server::Config second = BaseConfig();
  second.log_file = (dir_ / "second.log").string();
  server::Server other;
  std::string error;
  ASSERT_TRUE(other.Start(second, &error)) << error;
  const std::string log = ReadFileBytes(dir_ / "second.log");
  EXPECT_NE(log.find("[server] removed tmp/alice-999999-1.part (3000 bytes): an upload that no "
                     "running server owns"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("removed tmp/bob-999999-2.part (0 bytes)"), std::string::npos) << log;
  EXPECT_EQ(log.find(live_name), std::string::npos) << log;
  auto names = Names(Tmp());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{live_name, "held.part", "notes.txt"}));

  for (std::size_t i = 2; i < packets.size(); ++i) ASSERT_TRUE(live->Send(packets[i]));
  EXPECT_EQ(live->Read(8), TokenBytes("RCVCPL"));
  EXPECT_EQ(OnlyUpload(), Pattern(5 * 1010 + 2, 4));
}

// A running server sweeps tmp/ too: what a server killed on the same
// folder left goes without waiting for a restart, and its own uploads on
// their way in stay.
TEST_F(UploadTest, ARunningServerSweepsWhatAKilledOneLeft) {
  server::Config config = BaseConfig();
  config.tmp_sweep_ms = 100;
  StartServer(config);
  auto live = Uploading("0909090909");
  ASSERT_TRUE(live);
  const auto packets = PacketsOf(Pattern(3 * 1010 + 2, 4));
  ASSERT_TRUE(live->Send(packets[0]));
  ASSERT_TRUE(WaitFor([&] { return Names(Tmp()).size() == 1; }));
  const std::string live_name = Names(Tmp())[0];
  WriteFileBytes(Tmp() / "alice-999999-7.part", Pattern(100, 1));
  EXPECT_TRUE(LogSays("removed tmp/alice-999999-7.part (100 bytes)"));
  EXPECT_EQ(Names(Tmp()), std::vector<std::string>{live_name});
  for (std::size_t i = 1; i < packets.size(); ++i) ASSERT_TRUE(live->Send(packets[i]));
  EXPECT_EQ(live->Read(8), TokenBytes("RCVCPL"));
  EXPECT_EQ(OnlyUpload(), Pattern(3 * 1010 + 2, 4));
}

struct LimitCase {
  std::size_t size;
  bool stored;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class UploadLimit : public UploadTest, public ::testing::WithParamInterface<LimitCase> {};

// An upload may reach --max-upload-size and no further: one that grows
// beyond it, by a DATAXX or by its LASTXX packet, ends with ERRPKT and
// leaves nothing behind.
TEST_P(UploadLimit, EndsAnUploadThatGrowsBeyondIt) {
  constexpr std::size_t kMax = 3 * 1010 + 5;
  server::Config config = BaseConfig();
  config.max_upload_size = kMax;
  StartServer(config);
  auto c = Uploading("1010101010");
  ASSERT_TRUE(c);
  const Bytes file = Pattern(GetParam().size, 6);
  for (const auto& p : PacketsOf(file)) {
    if (!c->Send(p)) break;  // the server may have ended it already
  }
  if (GetParam().stored) {
    EXPECT_EQ(c->Read(8), TokenBytes("RCVCPL"));
    EXPECT_EQ(OnlyUpload(), file);
  } else {
    EXPECT_EQ(c->Read(8), TokenBytes("ERRPKT"));
    ExpectEndedUnstored(*c,
                        "upload 1010101010 ended, nothing stored: larger than 3035 bytes "
                        "(--max-upload-size)");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadLimit,
                         ::testing::Values(LimitCase{3 * 1010 + 5, true}, LimitCase{3 * 1010, true},
                                           LimitCase{3 * 1010 + 6, false},
                                           LimitCase{4 * 1010, false},
                                           LimitCase{50 * 1010, false}));

// The library's view of both limits: an upload refused for want of space
// or ended for its size fails, and nothing is stored.
TEST_F(UploadTest, TheLibrarySeesAnUploadRefusedOrEndedByALimit) {
  server::Config config = BaseConfig();
  config.max_upload_size = 100 * 1010;
  StartServer(config);
  WriteFileBytes(dir_ / "up.bin", Pattern(300 * 1010, 2));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_NE(fnSendFile("up.bin"), 0);
  fnCloseSocket();
  EXPECT_TRUE(LogSays("larger than 101000 bytes (--max-upload-size)"));
  StopServer();

  config.min_free_space = std::uint64_t{1} << 62;
  StartServer(config);
  auto c = LoggedIn();
  ASSERT_TRUE(c->Send(PutRequest("1111111111")));
  EXPECT_EQ(c->Read(8), TokenBytes("ERRPKT"));
  EXPECT_TRUE(LogSays("upload 1111111111 refused: "));
  EXPECT_TRUE(
      LogSays(" bytes free for tmp/, below the reserve of 4611686018427387904 "
              "(--min-free-space)"));
  ASSERT_EQ(LibLogIn(), 0) << g_state.ErrorText;
  EXPECT_NE(fnSendFile("up.bin"), 0);
  fnCloseSocket();
  EXPECT_TRUE(Names(Area("inbox")).empty());
  EXPECT_TRUE(WaitFor([&] { return Names(Tmp()).empty(); }));
}

}  // namespace
}  // namespace plk::test
