// The jobs on the ini server, end to end against the fake server on
// 127.0.0.N:6600 (N from 61 to 69, this file's own): every outcome with its
// result, what it leaves in the working directory and whether the
// connection was closed.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "jobs/jobs_test.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

// The port is fixed because the ini file that WriteIni makes carries only an address, so a test
// has no way to hand over a port the system chose. Servers are kept apart by loopback address
// instead; two tests that shared one would compete for the same listener.
FakeServer::Options At(const std::string& address) {
  FakeServer::Options o;
  o.address = address;
  o.port = 6600;
  return o;
}

// The key has to be exactly PIA: a later test writes PLA in its place and expects the job to fail
// before it connects.
void WriteIni(const std::string& address) {
  WriteFileBytes("plinkard.ini", "[main]\nPIA=" + address + "\n");
}

class IniJobsTest : public JobsTest {
 protected:
  // The base class goes first because it makes the fresh working directory; the files below have
  // relative names and would land elsewhere before that.
  void SetUp() override {
    JobsTest::SetUp();
    fs::create_directories("in");
    WriteFileBytes("a.txt", "first file\n");
    WriteFileBytes("b.bin", Pattern(5000, 3));
    // info.txt and package_ are built from the same headers and contents, so package_ serves both
    // as the upload expected from packing and as the download that must unpack into the two files.
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin") + "<<EOF>>\r\n");
    package_ = PackageEntry(a_, "first file\n") + PackageEntry(b_, Pattern(5000, 3));
  }

  // The first argument of Named becomes the file name on unpacking: a.txt comes back as
  // in/INV0001, not under its own name.
  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
  std::string package_;  // what packing info.txt gives
};

TEST_F(IniJobsTest, PackSendFileUploadsThePackageAndCleansUp) {
  auto upload = std::make_shared<UploadLog>();
  FakeServer server(Login() + ServeUpload(upload), At("127.0.0.61"));
  ASSERT_TRUE(server.Listening());
  WriteIni("127.0.0.61");

  EXPECT_EQ(fnPackSendFile("user", "secret", 1, "info.txt"), 0) << g_state.ErrorText;
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_EQ(upload->file, package_);
  EXPECT_TRUE(server.Connection(0).client_closed);
  EXPECT_FALSE(g_state.Connection.Open);
  EXPECT_EQ(TempFilesHere(), "");
  // Only packing's own entries: the job logs nothing and leaves no flag.
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"pack a.txt file : File Size = 11 bytes\n",
                                                    "pack b.bin file : File Size = 5000 bytes\n"}));
  EXPECT_EQ(Flags(), "");
}

TEST_F(IniJobsTest, PackSendFileFailuresReportTheFailingStep) {
  FakeServer rejecting(Login(TokenBytes("WRONGX")), At("127.0.0.62"));
  FakeServer refusing(Login() + Conversation{Expect(18), ReplyToken("ERRPKT")}, At("127.0.0.63"));
  struct Case {
    const char* what;
    const char* info;
    const char* ini_address;  // nullptr: no ini file
    int result;
    const char* text;
    bool left_open;  // fnCloseSocket was not called
  };
  const Case cases[] = {
      {"packing fails", "missing.txt", "127.0.0.62", -5, nullptr, false},
      {"no ini file", "info.txt", nullptr, -10, nullptr, false},
      {"login rejected", "info.txt", "127.0.0.62", -9, "[S0011]:UserId/Password Error \n", true},
      {"upload refused", "info.txt", "127.0.0.63", -21, "[S2002]:rejected from server\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    UseTestTimeouts();
    fs::remove("plinkard.ini");
    if (c.ini_address != nullptr) WriteIni(c.ini_address);
    EXPECT_EQ(fnPackSendFile("user", "secret", 1, c.info), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(g_state.ErrorText, c.text);
    }
    EXPECT_EQ(g_state.Connection.Open, c.left_open);
    EXPECT_EQ(TempFilesHere(), "");
  }
  // The packing failure never connected.
  EXPECT_EQ(rejecting.Accepted(), 1u);
  ASSERT_TRUE(refusing.WaitDone(kTestWaitMs));
  EXPECT_TRUE(refusing.Connection(0).client_closed);
  EXPECT_EQ(Flags(), "");
}

TEST_F(IniJobsTest, RecvUnPackFileUnpacksAndCleansUp) {
  FakeServer server(Login() + ServeDownload("ORDERS", package_), At("127.0.0.64"));
  WriteIni("127.0.0.64");
  // Whatever an earlier job left as qualifier, this request carries none.
  CopyText(g_state.GetQualifier, "OLD");

  EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, "ORDERS", "listing.txt", "in", nullptr, nullptr),
            0)
      << g_state.ErrorText;
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_TRUE(server.Connection(0).client_closed);
  EXPECT_STREQ(g_state.GetQualifier, "");
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), "first file\n");
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), Pattern(5000, 3));
  EXPECT_EQ(ReadFileBytes("listing.txt"),
            ListingLine(a_, Joined("in", "INV0001")) + ListingLine(b_, Joined("in", "INV0002")));
  EXPECT_EQ(TempFilesHere(), "");
  EXPECT_EQ(LogEntries().size(), 2u);  // unpacking's own entries only
  EXPECT_EQ(Flags(), "");
}

TEST_F(IniJobsTest, RecvUnPackFileKeepsOnlyAPackageThatDoesNotUnpack) {
  const Bytes garbage = Pattern(150, 8);
  // The server plays one conversation per connection, in order, so script[i] answers the job run
  // for cases[i]; a row added to one list needs its partner in the other.
  std::vector<Conversation> script = {
      Login() + Conversation{ExpectBytes(GetRequest("R")), ReplyToken("NODATA")},
      Login() + Conversation{ExpectBytes(GetRequest("R")), ReplyToken("ERRPKT")},
      Login() + ServeDownload("R", garbage),
      Login() + ServeDownload("R", garbage),
  };
  FakeServer server(script, At("127.0.0.65"));
  WriteIni("127.0.0.65");
  // A temporary name is QJ, a letter and the digits. The first two rows remove their file, so the
  // third still gets the letter a; its package stays, and the fourth moves on to b.
  const std::string first_kept = "QJa" + TempNameDigits();
  const std::string second_kept = "QJb" + TempNameDigits();
  struct Case {
    const char* what;
    int result;
    std::string left;
  };
  const Case cases[] = {
      {"no data", 2, ""},
      {"download refused", -1, ""},
      // Kept for inspection, so the next job takes the next letter.
      {"does not unpack", -3, first_kept},
      {"again", -3, first_kept + " " + second_kept},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, "R", "listing.txt", "in", nullptr, nullptr),
              c.result);
    // The server still has conversations to play, so the wait is for connection i alone. The size
    // check must come first, because the record may not exist yet.
    ASSERT_TRUE(server.WaitUntil(
        [&](const std::vector<ConnectionRecord>& r) { return r.size() > i && r[i].client_closed; },
        kTestWaitMs));
    EXPECT_EQ(TempFilesHere(), c.left);
  }
  EXPECT_EQ(ReadFileBytes(first_kept), garbage);

  // A login that fails: nothing made, the socket left for fnCloseSocket.
  WriteFileBytes("plinkard.ini", "[main]\nPLA=127.0.0.65\n");
  // With PLA instead of PIA the job ends in -11. The accepted count stays at four and the two kept
  // packages are the only temporary files, so it stopped before connecting and before making a
  // file.
  EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, "R", "listing.txt", "in", nullptr, nullptr), -11);
  EXPECT_EQ(server.Accepted(), 4u);
  EXPECT_EQ(TempFilesHere(), first_kept + " " + second_kept);
}

// The listing's folder goes while the package comes: creating the listing
// fails with ENOENT, whose number is the "no data" of a download. The host
// learns of a failure instead, and the package is kept for unpacking by hand.
TEST_F(IniJobsTest, RecvUnPackFileNeverReadsAsNoDataAfterADelivery) {
  Conversation folder_goes = ServeDownload("R", package_);
  folder_goes.insert(folder_goes.begin() + 1, [](Session&) {
    fs::remove_all("gone");
    return true;
  });
  FakeServer server(Login() + folder_goes, At("127.0.0.68"));
  WriteIni("127.0.0.68");
  fs::create_directories("gone");
  const std::string kept = "QJa" + TempNameDigits();
  EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, "R", "gone/l.txt", "in", nullptr, nullptr), -1);
  EXPECT_EQ(g_state.ErrorText,
            "[S3001]:create gone/l.txt infofile error:" + ErrnoString(ENOENT) + "\n");
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
  EXPECT_TRUE(server.Connection(0).client_closed);
  EXPECT_EQ(TempFilesHere(), kept);
  EXPECT_EQ(ReadFileBytes(kept), package_);
  EXPECT_EQ(LogEntries(),
            std::vector<std::string>{"the received package is kept as " + kept + "\n"});
}

// Both receive-and-unpack jobs check what they can before they log in: a
// delivery fetched into a place where it cannot be unpacked would be lost to
// a host that reads the result as "no data". An empty text is an absent one.
TEST_F(IniJobsTest, UnpackJobsRefuseWhatCannotBeUnpackedBeforeLoggingIn) {
  FakeServer server(Login(), At("127.0.0.67"));
  ASSERT_TRUE(server.Listening());
  WriteIni("127.0.0.67");
  const std::string missing = ErrnoString(ENOENT);
  const std::string no_folder = ErrnoString(ENOTDIR);
  struct Case {
    const char* what;
    const char* request;
    const char* listing;
    const char* dirs[3];  // target, second, third; only the target for the direct job
    std::string text;
  };
  const Case cases[] = {
      {"no request name", nullptr, "l.txt", {"in"}, "[S2024]:no request name given\n"},
      {"empty request name", "", "l.txt", {"in"}, "[S2024]:no request name given\n"},
      {"no listing", "R", nullptr, {"in"}, "[S3103]:no listing path given\n"},
      {"empty listing", "R", "", {"in"}, "[S3103]:no listing path given\n"},
      {"no folder", "R", "l.txt", {nullptr}, "[S3104]:no target folder given\n"},
      {"empty folders", "R", "l.txt", {"", "", ""}, "[S3104]:no target folder given\n"},
      {"listing's folder missing",
       "R",
       "nowhere/l.txt",
       {"in"},
       "[S3105]:the folder nowhere/ of the listing nowhere/l.txt does not exist : " + missing +
           "\n"},
      {"listing's folder a file",
       "R",
       "a.txt/l.txt",
       {"in"},
       "[S3105]:the folder a.txt/ of the listing a.txt/l.txt does not exist : " + no_folder + "\n"},
      {"listing a folder",
       "R",
       "in",
       {"in"},
       "[S3106]:the listing in cannot be written : " + ErrnoString(EISDIR) + "\n"},
      {"target missing",
       "R",
       "l.txt",
       {"nowhere"},
       "[S3107]:the target folder nowhere does not exist : " + missing + "\n"},
      {"target a file",
       "R",
       "l.txt",
       {"a.txt"},
       "[S3107]:the target folder a.txt does not exist : " + no_folder + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged = LogEntries().size();
    // A qualifier of an earlier download goes even so: the next plain
    // download must not ask for it.
    CopyText(g_state.GetQualifier, "Q9");
    EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, c.request, c.listing, c.dirs[0], c.dirs[1],
                               c.dirs[2]),
              -1);
    EXPECT_EQ(g_state.ErrorText, c.text);
    EXPECT_STREQ(g_state.GetQualifier, "");
    EXPECT_EQ(LogEntries().size(), logged);  // the ini jobs log no failure of their own
    CopyText(g_state.GetQualifier, "Q9");
    EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.67", 6600, c.request, c.listing,
                                      c.dirs[0]),
              -1);
    EXPECT_EQ(g_state.ErrorText, c.text);
    EXPECT_STREQ(g_state.GetQualifier, "");
    const std::vector<std::string> all = LogEntries();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()),
        std::vector<std::string>{c.text});
    EXPECT_EQ(TempFilesHere(), "");
    EXPECT_FALSE(fs::exists("l.txt"));
  }
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(Flags(), "");
}

#if !defined(_WIN32)
TEST_F(IniJobsTest, AGoneCurrentFolderIsNotCalledFull) {
  FakeServer server(Login(), At("127.0.0.66"));
  WriteIni("127.0.0.66");
  const fs::path here = fs::current_path();
  const std::string info = (here / "info.txt").string();
  const std::string listing = (here / "listing.txt").string();
  const std::string in = (here / "in").string();
  fs::create_directory("gone");
  fs::current_path("gone");
  fs::remove(here / "gone");
  const std::string gone =
      " can be made : the current directory is gone : " + ErrnoString(ENOENT) + "\n";
  // The ini is read from beside the library or the current directory; a
  // job whose ini cannot be read fails before it names anything, so only
  // the texts that are given are checked.
  const int pack = fnPackSendFile("user", "secret", 1, info.c_str());
  const std::string pack_text = g_state.ErrorText;
  const int recv =
      fnRecvUnPackFile("user", "secret", 1, "R", listing.c_str(), in.c_str(), nullptr, nullptr);
  const std::string recv_text = g_state.ErrorText;
  fs::current_path(here);
  EXPECT_EQ(pack, -1);
  EXPECT_EQ(pack_text, "[S4104]:no temporary name for QJXXXXXX" + gone);
  EXPECT_EQ(recv, -1);
  EXPECT_EQ(recv_text, "[S2016]:no temporary name for QJXXXXXX" + gone);
  EXPECT_EQ(server.Accepted(), 0u);
}
#endif

}  // namespace
}  // namespace plk::test
