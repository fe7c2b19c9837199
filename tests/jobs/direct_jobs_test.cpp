// The jobs on a server the caller names, end to end against the fake server
// on 127.0.0.1: every outcome with its result, the log entries in order,
// the flag files byte for byte and the temporary files that remain.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/jobs_test.h"
#include "package/compressed.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

// The log line that names a package an earlier run left.
std::string LeftoverLine(const std::string& name, std::size_t size) {
  return name + " (" + std::to_string(size) +
         " bytes) was received by an earlier run and not unpacked; it may be the only copy of a "
         "delivered package : unpack it with plinkard unpack " +
         name + " LISTING --dir FOLDER (add --gzip for a package of compressed entries)\n";
}

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t UnusedPort() {
  // Port 0 asks the system to choose a free port, so the number has to be read back from the bound
  // socket while the probe is still open.
  StartSocketsForTests();
  platform::Socket probe(platform::ListenIPv4("127.0.0.1", 0, 1));
  return static_cast<std::uint16_t>(platform::LocalPort(probe.Get()));
}

// 10061 is the Winsock number for a refused connection. The tests compare this exact text,
// whatever number the platform they run on uses.
constexpr char kRefused[] =
    "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused.\n";

constexpr char kRejected[] = "[S0011]:UserId/Password Error \n";

// Each test starts with two input files of known sizes, 3000 and 5000 bytes, and a list of them in
// each of two formats: merge.txt for the plain merge and info.txt for the package. The sizes come
// back in the expected log entries, so changing an input means changing those too.
class DirectJobsTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    fs::create_directories("in");
    WriteFileBytes("a.txt", std::string(3000, 'a'));
    WriteFileBytes("b.bin", Pattern(5000, 3));
    // The list mixes CRLF and LF line ends, so the merge has to accept both. A "*" line follows
    // each file name.
    WriteFileBytes("merge.txt", "a.txt\r\n*\r\nb.bin\n*\n<<EOF>>\r\n");
    // The order matters: tests expect the header of a_ at the start of the package and the trailer
    // of b_ at its end.
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin"));
  }

  // The compressed package of info.txt, as the server holds it.
  static std::string CompressedPackage() {
    // EXPECT_EQ rather than ASSERT_EQ, as a fatal assertion cannot be used in a function that
    // returns a value. Packing also adds log entries, so a caller that compares the log must take
    // its starting count after this call.
    EXPECT_EQ(PackFileCompressed("info.txt", "made.pkg"), 0) << g_state.ErrorText;
    const std::string p = ReadFileBytes("made.pkg");
    fs::remove("made.pkg");
    return p;
  }

  // The first value becomes the name of the unpacked file, so a.txt comes out as in/INV0001 and
  // b.bin as in/INV0002.
  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
};

// One entry for each file, in list order. The merge runs before the job connects, so these entries
// come ahead of the login's entry, or of the connect error, in every expected log that has them.
const Entries kMergeEntries = {"merge a.txt file : File Size = 3000 bytes\n",
                               "merge b.bin file : File Size = 5000 bytes\n"};

// The left side is taken by value, so a shared constant such as kMergeEntries stays unchanged when
// more entries are added to it.
Entries operator+(Entries a, const Entries& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- fnPackSendFileForAll --------------------------------------------------

TEST_F(DirectJobsTest, SendForAllMergesOrPacksCompressedByTheExactMode) {
  struct Case {
    const char* mode;
    bool compressed;
  };
  // Only the exact text "SFTP" selects the compressed package. Other case, a blank before or
  // after, a shortened word and an empty mode all give the plain merge. The two ways read
  // different list formats, which is why the call below picks info.txt or merge.txt by the same
  // field.
  const Case cases[] = {{"SFTP", true},   {"sftp", false}, {"SFTP ", false},
                        {" SFTP", false}, {"SFT", false},  {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    auto upload = std::make_shared<UploadLog>();
    FakeServer server(Login() + ServeUpload(upload));
    // All cases share one directory, so flags of the case before must go, or the check at the end
    // of the loop would pass without this call having written any.
    fs::remove("MDCLOG.flg");
    fs::remove("MDCXMIT.flg");
    // The log keeps growing over the cases. Remembering its length lets the checks compare just
    // the entries this call added.
    const std::size_t logged = LogEntries().size();
    EXPECT_EQ(fnPackSendFileForAll("user", "secret", "127.0.0.1", server.Port(), c.mode,
                                   c.compressed ? "info.txt" : "merge.txt"),
              0)
        << g_state.ErrorText;
    // The server fills the upload log while it serves, so the uploaded bytes are looked at only
    // after its conversation has ended.
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    EXPECT_TRUE(server.Connection(0).client_closed);
    const Entries all = LogEntries();
    const Entries entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
    if (c.compressed) {
      // Each file as the gzip program left it, between its header and
      // trailer; unpacked again it is the file.
      const std::string& p = upload->file;
      // A package entry is a 140-byte header, the gzip data and a 20-byte trailer. The bytes 1f 8b
      // mark gzip data and 08 names deflate as its method, so the three bytes from offset 140 show
      // that the content was compressed.
      ASSERT_EQ(p.substr(0, 140), PackageHeader(a_));
      EXPECT_EQ(p.substr(140, 3), "\x1f\x8b\x08");
      EXPECT_EQ(p.substr(p.size() - 20), Trailer(b_.key));
      WriteFileBytes("got.pkg", p);
      ASSERT_EQ(UnPackFileCompressed("got.pkg", "listing.txt", "in", nullptr, nullptr), 0);
      EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), Pattern(5000, 3));
      // The entries were copied before the package was unpacked above, so they hold the sending
      // job's lines alone. The sizes are those of the original files, not of the compressed data.
      EXPECT_EQ(entries, (Entries{"pack a.txt file : File Size = 3000 bytes\n",
                                  "pack b.bin file : File Size = 5000 bytes\n", Connected()}));
      fs::remove("got.pkg");
    } else {
      // The merge adds nothing between the files: the upload is 3000 bytes of a.txt followed
      // directly by 5000 bytes of b.bin.
      EXPECT_EQ(upload->file, std::string(3000, 'a') + Pattern(5000, 3));
      EXPECT_EQ(entries, kMergeEntries + Entries{Connected()});
    }
    // MDCLOG.flg stands for a login that succeeded and MDCXMIT.flg for an upload that was
    // confirmed; the failure cases in the next test tell the two apart.
    EXPECT_EQ(Flags(), "MDCLOG.flg MDCXMIT.flg");
    EXPECT_EQ(TempFilesHere(), "");
  }
}

TEST_F(DirectJobsTest, SendForAllFailuresLogAndFlagByOutcome) {
  FakeServer rejecting(Login(TokenBytes("WRONGX")));
  FakeServer refusing_upload(Login() + Conversation{Expect(18), ReplyToken("ERRPKT")});
  FakeServer closing(Conversation{Expect(33), CloseConnection()});
  auto unconfirmed = std::make_shared<UploadLog>();
  FakeServer closing_upload(
      Login() +
      ServeUpload(unconfirmed, [](Session&, UploadLog&,
                                  const ReceivedPacket& p) { return p.token != "LASTXX"; }) +
      Conversation{CloseConnection()});
  const std::uint16_t nobody = UnusedPort();
  // A flag of an earlier successful upload stays where an upload fails.
  WriteFileBytes("MDCXMIT.flg", kSendFlag);
  struct Case {
    const char* what;
    const char* server;
    std::uint16_t port;
    const char* list;
    int result;
    Entries log;
    std::string flags;
    std::string left;  // temporary files afterwards
    bool left_open;    // fnCloseSocket was not called
  };
  const std::string kept = "QJa" + TempNameDigits();
  const Case cases[] = {
      {"nothing listens", "127.0.0.1", nobody, "merge.txt", -20, kMergeEntries + Entries{kRefused},
       "MDCXMIT.flg", "", true},
      {"name not found", ".no-such-host", 6600, "merge.txt", -20,
       kMergeEntries + Entries{"[S0004]:this host name not found : .no-such-host\n"}, "MDCXMIT.flg",
       "", true},
      {"login rejected", "127.0.0.1", rejecting.Port(), "merge.txt", -9,
       kMergeEntries + Entries{kRejected}, "MDCXMIT.flg", "", true},
      {"closed at login", "127.0.0.1", closing.Port(), "merge.txt", -21,
       kMergeEntries + Entries{"[S2103]:read socket failed \n"}, "MDCXMIT.flg", "", true},
      // A failed upload is logged with its own reason.
      {"upload refused", "127.0.0.1", refusing_upload.Port(), "merge.txt", -21,
       kMergeEntries + Entries{Connected(), "[S2002]:rejected from server\n"},
       "MDCLOG.flg MDCXMIT.flg", "", false},
      {"closed before confirming", "127.0.0.1", closing_upload.Port(), "merge.txt", 1,
       kMergeEntries + Entries{Connected(), "[S2103]:read socket failed \n"},
       "MDCLOG.flg MDCXMIT.flg", "", false},
      {"no list",
       "127.0.0.1",
       nobody,
       "missing.txt",
       -5,
       {"[S4001]:open InfoFile missing.txt error : " + ErrnoString(ENOENT) + "\n"},
       "MDCXMIT.flg",
       "",
       false},
      // What the merge wrote before failing goes with the job's own name, so
      // failed jobs never use up the temporary names.
      {"merge fails",
       "127.0.0.1",
       nobody,
       "broken.txt",
       -5,
       {"merge a.txt file : File Size = 3000 bytes\n",
        "[S4002]:Create gone.txt file error : " + ErrnoString(ENOENT) + "\n"},
       "MDCXMIT.flg",
       "",
       false},
  };
  WriteFileBytes("broken.txt", "a.txt\n*\ngone.txt\n*\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("MDCLOG.flg");
    ResetLibraryState();
    UseTestTimeouts();
    ASSERT_EQ(fnLogFileDesc(kLog), 0);
    const std::size_t logged = LogEntries().size();
    EXPECT_EQ(fnPackSendFileForAll("user", "secret", c.server, c.port, "merge", c.list), c.result);
    const Entries all = LogEntries();
    EXPECT_EQ(Entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), c.log);
    EXPECT_EQ(Flags(), c.flags);
    EXPECT_EQ(TempFilesHere(), c.left);
    EXPECT_EQ(g_state.Connection.Open, c.left_open);
  }
  EXPECT_FALSE(fs::exists(kept));
  ASSERT_TRUE(refusing_upload.WaitDone(kTestWaitMs));
  EXPECT_TRUE(refusing_upload.Connection(0).client_closed);
  EXPECT_EQ(rejecting.Accepted(), 1u);
}

TEST_F(DirectJobsTest, SendForAllCompressedFailureIsLogged) {
  // With no gzip program at this path, packing fails at the first file. The single log entry shows
  // that the job stopped there: had it gone on to the unused port, a connect error would follow.
  GzipSetup missing((fs::path("no-such-dir") / "gzip").string());
  EXPECT_EQ(fnPackSendFileForAll("user", "secret", "127.0.0.1", UnusedPort(), "SFTP", "info.txt"),
            -6);
  const Entries log = LogEntries();
  ASSERT_EQ(log.size(), 1u);
  // The 36 characters end just before the reason, which is left out of the comparison.
  EXPECT_EQ(log[0].substr(0, 36), "[S4103]:compress a.txt file error : ");
  EXPECT_EQ(Flags(), "");
  EXPECT_EQ(TempFilesHere(), "");
}

// --- fnRecvFileForEDI ------------------------------------------------------

TEST_F(DirectJobsTest, RecvForEdiWritesTheFileOrTheNoDataRecord) {
  const Bytes file = Pattern(500, 6);
  FakeServer server(std::vector<Conversation>{
      Login() + ServeDownload("ORDERS;Q1", file),
      Login() + Conversation{ExpectBytes(GetRequest("ORDERS;12345678901")), ReplyToken("NODATA")},
      Login() + Conversation{ExpectBytes(GetRequest("ORDERS")), ReplyToken("ERRPKT")},
  });
  WriteFileBytes("out.edi", "old content");

  EXPECT_EQ(
      fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS", "Q1", "out.edi"), 0)
      << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes("out.edi"), file);
  EXPECT_EQ(LogEntries(), (Entries{Connected(), "receive out.edi file : file size = 500 bytes\n"}));
  EXPECT_EQ(Flags(), "MDCLOG.flg MDCRCV.flg");
  // The qualifier stays for later downloads.
  EXPECT_STREQ(g_state.GetQualifier, "Q1");

  // An 11-character qualifier is sent whole; no data leaves its record,
  // the file received before moved aside.
  fs::remove("MDCLOG.flg");
  fs::remove("MDCRCV.flg");
  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS", "12345678901",
                             "out.edi"),
            2);
  EXPECT_EQ(ReadFileBytes("out.edi"), "NO DATA AVAILABLE" + std::string(63, ' '));
  EXPECT_EQ(ReadFileBytes("out.edi.1"), file);
  ASSERT_EQ(LogEntries().size(), 4u);
  EXPECT_EQ(LogEntries()[2], Connected());
  EXPECT_EQ(LogEntries()[3], "out.edi held a file, which is kept as out.edi.1\n");
  EXPECT_EQ(Flags(), "MDCLOG.flg MDCRCV.flg");

  // An empty qualifier: no ";" at all. A refused download leaves the
  // output as it was.
  fs::remove("MDCLOG.flg");
  fs::remove("MDCRCV.flg");
  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS", "", "out.edi"),
            -1);
  EXPECT_EQ(ReadFileBytes("out.edi"), "NO DATA AVAILABLE" + std::string(63, ' '));
  const Entries log = LogEntries();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4], Connected());
  EXPECT_EQ(log[5], "[S2012]:rejected by the server\n");
  EXPECT_EQ(Flags(), "MDCLOG.flg");

  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(server.Connection(i).failure, "") << i;
    EXPECT_TRUE(server.Connection(i).client_closed) << i;
  }
}

// A download that fails after blocks have come: the host's file at the
// output path stays byte for byte, nothing else is left, and the log holds
// the download's own reason after the login's success.
TEST_F(DirectJobsTest, AFailedDownloadLeavesTheOutputAndLogsItsReason) {
  // The silent case must end by the client's timeout. This wait therefore has to be shorter than
  // the 1500 ms for which the server holds the connection open.
  SetTimeoutForTest(Timeout::kRecvWait, kShortWaitMs);
  const auto p = PacketsOf(Pattern(5 * 1010, 4));
  struct Case {
    const char* what;
    Conversation after_request;
    int result;
    std::string reason;
  };
  // Each server sends at least one whole packet before it fails, so the job has already taken in
  // data. In the silent case 100 bytes of the second packet follow, which is the count the
  // expected message gives out of 1024.
  const Case cases[] = {
      {"refused",
       {Reply(p[0] + p[1]), ReplyToken("ERRPKT")},
       -1,
       "[S2012]:rejected by the server\n"},
      {"closed", {Reply(p[0] + p[1]), CloseConnection()}, -21, "[S2103]:read socket failed \n"},
      {"silent mid-packet",
       {Reply(p[0] + p[1].substr(0, 100)), Hold(1500)},
       -21,
       "[S2020]:read data error, a packet stopped after 100 of 1024 bytes\n"},
  };
  const std::string old_file = "the host has not taken this yet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both receiving jobs run against every case. The first is given an empty qualifier and the
    // second takes none, so the server can expect the same plain "ORDERS" request from either.
    for (const bool edi : {true, false}) {
      SCOPED_TRACE(edi ? "fnRecvFileForEDI" : "fnRecvUnpackFileForSFTP");
      FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("ORDERS"))} +
                        c.after_request);
      WriteFileBytes("out.edi", old_file);
      for (const char* f : {"MDCLOG.flg", "MDCRCV.flg"}) fs::remove(f);
      const std::size_t logged = LogEntries().size();
      const int r = edi ? fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS",
                                           "", "out.edi")
                        : fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(),
                                                  "ORDERS", "listing.txt", "in");
      EXPECT_EQ(r, c.result);
      const Entries all = LogEntries();
      EXPECT_EQ(Entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()),
                (Entries{Connected(), c.reason}));
      EXPECT_EQ(Flags(), "MDCLOG.flg");
      EXPECT_EQ(ReadFileBytes("out.edi"), old_file);
      // Comparing the whole directory finds a leftover under whatever name, including a
      // listing.txt, which must not appear when the download fails. The names are sorted because
      // directory iteration has no fixed order; in byte order the capitals come first.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(".")) {
        names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"MDCLOG.flg", "a.txt", "activity.log", "b.bin",
                                                 "in", "info.txt", "merge.txt", "out.edi"}));
      ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    }
  }
}

TEST_F(DirectJobsTest, RecvForEdiRefusesALongQualifierAndReportsLoginFailures) {
  FakeServer rejecting(Login(TokenBytes("WRONGX")));
  const std::uint16_t nobody = UnusedPort();
  WriteFileBytes("out.edi", "old content");

  // Twelve characters are one too many, and the call fails before it connects. The server's count
  // of one at the end proves it, as the third call accounts for that connection.
  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "127.0.0.1", rejecting.Port(), "ORDERS",
                             "123456789012", "out.edi"),
            -1);
  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "127.0.0.1", nobody, "ORDERS", "Q", "out.edi"), -20);
  EXPECT_EQ(
      fnRecvFileForEDI("user", "secret", "127.0.0.1", rejecting.Port(), "ORDERS", "Q", "out.edi"),
      -9);
  EXPECT_EQ(LogEntries(), (Entries{"[S2017]:qualifier longer than 11 characters : 123456789012\n",
                                   kRefused, kRejected}));
  EXPECT_EQ(Flags(), "");
  // None of the three failures came as far as a download, so the output file must be untouched.
  EXPECT_EQ(ReadFileBytes("out.edi"), "old content");
  EXPECT_EQ(rejecting.Accepted(), 1u);  // the long qualifier never connected
}

// --- fnRecvUnpackFileForSFTP -----------------------------------------------

TEST_F(DirectJobsTest, RecvForSftpUnpacksTheCompressedPackage) {
  const std::string package = CompressedPackage();
  FakeServer server(Login() + ServeDownload("PKG", package));
  // This job takes no qualifier, so one left by an earlier call must be cleared. Otherwise the
  // request would be "PKG;OLD" and not the "PKG" that the server expects.
  CopyText(g_state.GetQualifier, "OLD");
  const std::size_t logged = LogEntries().size();  // making the package logged its entries

  EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(), "PKG",
                                    "listing.txt", "in"),
            0)
      << g_state.ErrorText;
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_STREQ(g_state.GetQualifier, "");
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), std::string(3000, 'a'));
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), Pattern(5000, 3));
  EXPECT_EQ(ReadFileBytes("listing.txt"),
            ListingLine(a_, Joined("in", "INV0001")) + ListingLine(b_, Joined("in", "INV0002")));
  const Entries all = LogEntries();
  // The total is the size of the compressed package as it was received, while the sizes per file
  // are those after unpacking, 3000 and 5000 bytes.
  EXPECT_EQ(Entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()),
            (Entries{Connected(),
                     "receive data : total data size = " + std::to_string(package.size()) + "\n",
                     "receive " + Joined("in", "INV0001") + " file : file size = 3000 bytes\n",
                     "receive " + Joined("in", "INV0002") + " file : file size = 5000 bytes\n"}));
  // MDUPCK.flg appears after a complete unpacking; the next test has cases where the download
  // succeeds, the unpacking fails and this flag is absent.
  EXPECT_EQ(Flags(), "MDCLOG.flg MDCRCV.flg MDUPCK.flg");
  EXPECT_EQ(TempFilesHere(), "");
}

TEST_F(DirectJobsTest, RecvForSftpOutcomes) {
  const std::string package = CompressedPackage();
  const std::string entries_of_a = package.substr(0, package.find(PackageHeader(b_)));
  FakeServer rejecting(Login(TokenBytes("WRONGX")));
  const std::uint16_t nobody = UnusedPort();
  // The listing's folder goes while the package comes: creating the
  // listing then fails with ENOENT, whose number is that of "no data".
  Conversation folder_goes = ServeDownload("PKG", package);
  folder_goes.insert(folder_goes.begin() + 1, [](Session&) {
    fs::remove_all("gone");
    return true;
  });
  FakeServer server(std::vector<Conversation>{
      Login() + Conversation{ExpectBytes(GetRequest("PKG")), ReplyToken("NODATA")},
      Login() + Conversation{ExpectBytes(GetRequest("PKG")), ReplyToken("ERRPKT")},
      Login() + folder_goes,
      Login() + ServeDownload("PKG", entries_of_a + PackageHeader(b_) + "cut"),
  });
  const std::string kept = "QJa" + TempNameDigits();
  const std::string a_line =
      "receive " + Joined("in", "INV0001") + " file : file size = 3000 bytes\n";
  auto total = [](std::size_t n) {
    return "receive data : total data size = " + std::to_string(n) + "\n";
  };
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* listing;
    int result;
    Entries log;
    std::string flags;
    std::string left;  // temporary files afterwards
  };
  const std::size_t cut_size = entries_of_a.size() + 140 + 3;
  const Case cases[] = {
      {"nothing listens", nobody, "listing.txt", -20, {kRefused}, "", ""},
      {"login rejected", rejecting.Port(), "listing.txt", -9, {kRejected}, "", ""},
      {"no data", server.Port(), "listing.txt", 2, {Connected()}, "MDCLOG.flg MDCRCV.flg", ""},
      {"download refused",
       server.Port(),
       "listing.txt",
       -1,
       {Connected(), "[S2012]:rejected by the server\n"},
       "MDCLOG.flg",
       ""},
      // Never 2, which would read as "no data" for a package the server has
      // delivered: the package stays, and the log names it.
      {"listing cannot be made",
       server.Port(),
       "gone/listing.txt",
       -1,
       {Connected(), total(package.size()),
        "[S3001]:create gone/listing.txt infofile error:" + ErrnoString(ENOENT) + "\n",
        "the received package is kept as " + kept + "\n"},
       "MDCLOG.flg MDCRCV.flg",
       kept},
      // The package stays, under the next letter; the received data of the
      // entry cut short goes beside its target (the unpacking tests look at
      // it), never into the current directory.
      {"cut package",
       server.Port(),
       "listing.txt",
       -2,
       // Listed before the download: it may be the only copy of a
       // delivered package. The rest stays as it is: QJa is never removed.
       {LeftoverLine(kept, package.size()), Connected(), total(cut_size), a_line,
        "[S3005]:data format error\n",
        "the received package is kept as QJb" + TempNameDigits() + "\n"},
       "MDCLOG.flg MDCRCV.flg",
       kept + " QJb" + TempNameDigits()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("in");
    fs::create_directories("in");
    fs::create_directories("gone");
    for (const char* f : {"MDCLOG.flg", "MDCRCV.flg"}) fs::remove(f);
    const std::size_t logged = LogEntries().size();
    EXPECT_EQ(
        fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", c.port, "PKG", c.listing, "in"),
        c.result);
    const Entries all = LogEntries();
    EXPECT_EQ(Entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), c.log);
    EXPECT_EQ(Flags(), c.flags);
    EXPECT_EQ(TempFilesHere(), c.left);
  }
  EXPECT_EQ(ReadFileBytes(kept), package);
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(server.Connection(i).client_closed) << i;
}

TEST_F(DirectJobsTest, LeftoverPackagesAreKeptListedAndPassedOver) {
  // 26 packages that killed runs left under every letter of this thread's
  // digits: none is removed, the jobs go on with the next number, and each
  // package is named in the log with its size before the download.
  FakeServer server(std::vector<Conversation>{
      Login() + Conversation{ExpectBytes(GetRequest("PKG")), ReplyToken("NODATA")}});
  std::vector<std::string> left;
  for (char c = 'a'; c <= 'z'; ++c) {
    left.push_back("QJ" + std::string(1, c) + TempNameDigits());
    WriteFileBytes(left.back(), std::string(static_cast<std::size_t>(c - 'a' + 1), 'p'));
  }
  EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(), "PKG",
                                    "listing.txt", "in"),
            2)
      << g_state.ErrorText;
  const Entries log = LogEntries();
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(left[i]), std::string(i + 1, 'p'));
    EXPECT_NE(std::find(log.begin(), log.end(), LeftoverLine(left[i], i + 1)), log.end())
        << left[i];
  }
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
}

#if !defined(_WIN32)
TEST_F(DirectJobsTest, AGoneCurrentFolderIsNotCalledFull) {
  FakeServer server(Login());
  const fs::path here = fs::current_path();
  fs::create_directory("gone");
  fs::current_path("gone");
  fs::remove(here / "gone");
  const int pack = fnPackSendFileForAll("user", "secret", "127.0.0.1", server.Port(), "",
                                        (here / "merge.txt").string().c_str());
  const std::string pack_text = g_state.ErrorText;
  fs::current_path(here);
  EXPECT_EQ(pack, -1);
  EXPECT_EQ(pack_text,
            "[S4104]:no temporary name for QJXXXXXX can be made : the current directory is gone "
            ": " +
                ErrnoString(ENOENT) + "\n");
  EXPECT_EQ(server.Accepted(), 0u);
}
#endif

// A missing argument is a failure with a text of its own in the log, never
// the text an earlier call left (such as an earlier login's success).
TEST_F(DirectJobsTest, AMissingArgumentIsLoggedWithItsOwnText) {
  // The calls are stored as functions so that each one runs inside the loop, after the old text
  // has been planted and the log's length noted.
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    const char* text;
  };
  const int port = UnusedPort();
  const Case cases[] = {
      {"no user id",
       [&] { return fnPackSendFileForAll(nullptr, "secret", "127.0.0.1", port, "x", "l.txt"); },
       -20, "[S0012]:no user id, password or server address given\n"},
      {"no server",
       [&] { return fnRecvFileForEDI("user", "secret", nullptr, port, "F", "Q", "out.bin"); }, -20,
       "[S0012]:no user id, password or server address given\n"},
      {"no mode",
       [&] { return fnPackSendFileForAll("user", "secret", "127.0.0.1", port, nullptr, "l.txt"); },
       -1, "[S4107]:no transfer mode given\n"},
      {"no qualifier",
       [&] { return fnRecvFileForEDI("user", "secret", "127.0.0.1", port, "F", nullptr, "o.bin"); },
       -1, "[S4107]:no qualifier given\n"},
  };
  // The list is valid and names an existing file, so the missing argument is the only reason for
  // the sending calls to fail.
  WriteFileBytes("l.txt", "a.txt\n*\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A success text from an earlier login is planted here. A job that failed without setting a
    // text of its own would log this one, which the count below would find.
    CopyText(g_state.ErrorText, "connect to 127.0.0.1 success\n");
    const std::size_t logged = LogEntries().size();
    EXPECT_EQ(c.call(), c.result);
    const Entries all = LogEntries();
    // A fatal check, since without a new entry the last one would belong to an earlier case, or
    // back() would be called on an empty list.
    ASSERT_GT(all.size(), logged);
    EXPECT_EQ(all.back(), c.text);
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end(),
                         "connect to 127.0.0.1 success\n"),
              0);
    EXPECT_EQ(TempFilesHere(), "");
  }
}

// Running a job again after a crash that followed a confirmed download is
// the natural recovery: when the server then has no data, the document
// delivered at the output path is its only copy. It moves to the first free
// name beside it, never over another file; the record takes its place, so
// a host that reads the file still reads "no data". A record already there
// holds nothing delivered and is written over in place.
TEST_F(DirectJobsTest, ARerunWithNoDataKeepsTheDeliveredDocument) {
  const Conversation no_data =
      Login() + Conversation{ExpectBytes(GetRequest("ORDERS")), ReplyToken("NODATA")};
  FakeServer server(std::vector<Conversation>{no_data, no_data, no_data});
  const std::string record = "NO DATA AVAILABLE" + std::string(63, ' ');
  const std::string document = "UNA:+.? 'UNB+UNOC:3+the only copy'";
  WriteFileBytes("out.edi", document);
  WriteFileBytes("out.edi.1", "a host's own file");
  fs::create_directories("out.edi.2");
  auto run = [&] {
    return fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS", "", "out.edi");
  };

  EXPECT_EQ(run(), 2);
  EXPECT_EQ(ReadFileBytes("out.edi"), record);
  EXPECT_EQ(ReadFileBytes("out.edi.3"), document);
  EXPECT_EQ(ReadFileBytes("out.edi.1"), "a host's own file");
  EXPECT_TRUE(fs::is_directory("out.edi.2"));
  EXPECT_EQ(LogEntries(),
            (Entries{Connected(), "out.edi held a file, which is kept as out.edi.3\n"}));
  EXPECT_EQ(Flags(), "MDCLOG.flg MDCRCV.flg");

  // The record itself is not kept: polling leaves no file behind.
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(ReadFileBytes("out.edi"), record);
  EXPECT_FALSE(fs::exists("out.edi.4"));
  EXPECT_EQ(LogEntries().size(), 3u);

  // Another file of 80 bytes is no record: it is kept as well.
  const std::string other(80, 'x');
  WriteFileBytes("out.edi", other);
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(ReadFileBytes("out.edi"), record);
  EXPECT_EQ(ReadFileBytes("out.edi.4"), other);
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
}

// A flag that cannot be written (here a folder stands under its name) is
// logged with a text naming it; the job's result and ErrorText
// stay what the job gives, and nothing else is written in its place.
TEST_F(DirectJobsTest, AFlagThatCannotBeWrittenIsLoggedByName) {
  const std::string package = CompressedPackage();
  const Bytes file = Pattern(500, 6);
  FakeServer server(std::vector<Conversation>{
      Login() + ServeDownload("ORDERS", file),
      Login() + Conversation{ExpectBytes(GetRequest("ORDERS")), ReplyToken("NODATA")},
      Login() + ServeDownload("PKG", package),
      Login() + ServeUpload(std::make_shared<UploadLog>()),
  });
  const std::uint16_t port = server.Port();
  struct Case {
    const char* what;
    const char* blocked;  // a folder under this name
    std::function<int()> call;
    int result;
    std::string text;  // the start of the entry that names it
  };
  const Case cases[] = {
      {"receive flag", "MDCRCV.flg",
       [&] { return fnRecvFileForEDI("user", "secret", "127.0.0.1", port, "ORDERS", "", "o.edi"); },
       0, "[S4108]:the flag file MDCRCV.flg cannot be written : "},
      {"logon flag", "MDCLOG.flg",
       [&] { return fnRecvFileForEDI("user", "secret", "127.0.0.1", port, "ORDERS", "", "n.edi"); },
       2, "[S4108]:the flag file MDCLOG.flg cannot be written : "},
      {"unpack flag", "MDUPCK.flg",
       [&] {
         return fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", port, "PKG", "listing.txt",
                                        "in");
       },
       0, "[S4108]:the flag file MDUPCK.flg cannot be written : "},
      {"send flag", "MDCXMIT.flg",
       [&] {
         return fnPackSendFileForAll("user", "secret", "127.0.0.1", port, "merge", "merge.txt");
       },
       0, "[S4108]:the flag file MDCXMIT.flg cannot be written : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(c.blocked);
    fs::create_directories(c.blocked);
    const std::size_t logged = LogEntries().size();
    EXPECT_EQ(c.call(), c.result);
    const std::string error_text = g_state.ErrorText;
    const Entries all = LogEntries();
    const Entries entries(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const std::string& e) { return e.rfind(c.text, 0) == 0; }),
              1)
        << ::testing::PrintToString(entries);
    EXPECT_EQ(error_text.find("S4108"), std::string::npos) << error_text;
    EXPECT_EQ(error_text.find("S2029"), std::string::npos) << error_text;
    EXPECT_TRUE(fs::is_directory(c.blocked));
    fs::remove_all(c.blocked);
  }
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
}

// An empty server text names no machine. Some systems read it as the local
// one, so it is refused like a missing server, before anything is sent, by
// every job that takes an address.
TEST_F(DirectJobsTest, AnEmptyServerIsRefusedBeforeAnythingIsSent) {
  FakeServer server(Login());
  ASSERT_TRUE(server.Listening());
  const std::uint16_t port = server.Port();
  const char kText[] =
      "[S0030]:the server address is empty : give 127.0.0.1 for the local machine\n";
  EXPECT_EQ(fnPackSendFileForAll("user", "secret", "", port, "merge", "merge.txt"), -20);
  EXPECT_STREQ(g_state.ErrorText, kText);
  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "", port, "ORDERS", "Q", "out.edi"), -20);
  EXPECT_STREQ(g_state.ErrorText, kText);
  EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "", port, "PKG", "listing.txt", "in"), -20);
  EXPECT_STREQ(g_state.ErrorText, kText);
  EXPECT_EQ(LogEntries(), (kMergeEntries + Entries{kText, kText, kText}));
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(Flags(), "");
  EXPECT_EQ(TempFilesHere(), "");
}

}  // namespace
}  // namespace plk::test
