// Every job over TLS against the native server: the ini jobs through the
// selector's [tls:KEY] section, the direct-address jobs through the
// [tls:ADDRESS] section of the same file.
#include <filesystem>
#include <string>

#include "package/compressed.h"
#include "support/package_fixtures.h"
#include "tls/tls_test.h"

namespace plk::test {
namespace {

// Each test runs one exported job and then checks both its return value and the bytes that
// arrived, on the server's disk for uploads and in local files for downloads. SetUp writes two
// inputs, the lists that name them, an ini with TLS sections, and package_, which is the expected
// upload in one test and the served download in another. Upload tests empty the user's inbox
// first, because Uploaded accepts an inbox only when it holds exactly one file. Without the server
// folder SetUp stops early and each test skips itself.
class TlsJobsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    // CertFile below builds a path from FixtureDir, which must not be null there. A return is
    // enough, since each test body starts with the macro that skips.
    if (FixtureDir() == nullptr) return;
    fs::create_directories("in");
    WriteFileBytes("a.txt", std::string(3000, 'a'));
    WriteFileBytes("b.bin", Pattern(5000, 3));
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin") + "<<EOF>>\r\n");
    // The list mixes CRLF and bare LF line ends, so the merge job has to accept both.
    WriteFileBytes("merge.txt", "a.txt\r\n*\r\nb.bin\n*\n<<EOF>>\r\n");
    const std::string tls =
        "TLS=yes\nCAFile=" + CertFile("ca.pem") + "\nServerName=" + kCertName + "\n";
    // The good server is listed twice: jobs that take selector 1 reach it through PIA, the others
    // by its address. ServerName is needed because the certificates are checked against localhost,
    // not 127.0.16.N.
    WriteFileBytes("plinkard.ini", "[main]\nPIA=" + std::string(kGood.address) + "\n[tls:PIA]\n" +
                                       tls + "[tls:" + kGood.address + "]\n" + tls +
                                       "[tls:" + kNoData.address + "]\n" + tls);
    // Must be built from the same contents as a.txt and b.bin above, or the byte comparisons fail.
    package_ = PackageEntry(a_, std::string(3000, 'a')) + PackageEntry(b_, Pattern(5000, 3));
  }

  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
  std::string package_;
};

TEST_F(TlsJobsTest, PackSendFileUploadsThePackage) {
  PLK_NEED_TLS_SERVERS();
  ClearInbox(kGood, "u30");
  EXPECT_EQ(fnPackSendFile("u30", kServerPassword, 1, "info.txt"), 0) << g_state.ErrorText;
  EXPECT_EQ(Uploaded(kGood, "u30"), package_);
  // The test never calls fnCloseSocket, so this log line shows that the job ends its own session
  // properly.
  EXPECT_EQ(EndOfSession(kGood, "u30"), "client closed the TLS session (close_notify)");
}

TEST_F(TlsJobsTest, RecvUnPackFileUnpacksWhatCame) {
  PLK_NEED_TLS_SERVERS();
  WriteFileBytes(Outbox(kGood, "u31") / "PKG", package_);
  EXPECT_EQ(
      fnRecvUnPackFile("u31", kServerPassword, 1, "PKG", "listing.txt", "in", nullptr, nullptr), 0)
      << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(fs::path("in") / "INV0001"), std::string(3000, 'a'));
  EXPECT_EQ(ReadFileBytes(fs::path("in") / "INV0002"), Pattern(5000, 3));
}

// A compressed package with the time stamp of every gzip member cleared:
// gzip stamps each member with its input's modification time, and the
// package made here and the job's own may fall on two sides of a second.
std::string WithoutGzipTimes(std::string package) {
  // A gzip header keeps its time in bytes 4 to 7 after the signature: a member at 100 has 104 to
  // 107 zeroed. Every member is visited, as the search goes on from at + 1.
  for (std::size_t at = package.find("\x1f\x8b\x08"); at != std::string::npos;
       at = package.find("\x1f\x8b\x08", at + 1)) {
    // Near the end of the string, replace would put in four bytes for fewer removed and change the
    // length.
    if (at + 8 <= package.size()) package.replace(at + 4, 4, 4, '\0');
  }
  return package;
}

TEST_F(TlsJobsTest, PackSendFileForAllUploadsMergedAndCompressed) {
  PLK_NEED_TLS_SERVERS();
  ClearInbox(kGood, "u32");
  EXPECT_EQ(fnPackSendFileForAll("u32", kServerPassword, kGood.address, 6600, "MERGE", "merge.txt"),
            0)
      << g_state.ErrorText;
  // The merged upload is the 3000 and 5000 bytes back to back, with nothing between them.
  EXPECT_EQ(Uploaded(kGood, "u32"), std::string(3000, 'a') + Pattern(5000, 3));
  EXPECT_TRUE(fs::exists("MDCXMIT.flg"));

  // The merged file is still there; a second one beside it would make Uploaded wait in vain and
  // return an empty string.
  ClearInbox(kGood, "u32");
  EXPECT_EQ(PackFileCompressed("info.txt", "made.pkg"), 0) << g_state.ErrorText;
  const std::string compressed = ReadFileBytes("made.pkg");
  EXPECT_EQ(fnPackSendFileForAll("u32", kServerPassword, kGood.address, 6600, "SFTP", "info.txt"),
            0)
      << g_state.ErrorText;
  EXPECT_EQ(WithoutGzipTimes(Uploaded(kGood, "u32")), WithoutGzipTimes(compressed));
}

TEST_F(TlsJobsTest, RecvFileForEdiFetchesTheQualifiedFile) {
  PLK_NEED_TLS_SERVERS();
  const Bytes data = Pattern(7000, 5);
  // The qualifier Q1 is a folder below the user's outbox, and DOC is looked for inside it.
  fs::create_directories(Outbox(kGood, "u33") / "Q1");
  WriteFileBytes(Outbox(kGood, "u33") / "Q1" / "DOC", data);
  EXPECT_EQ(fnRecvFileForEDI("u33", kServerPassword, kGood.address, 6600, "DOC", "Q1", "out.edi"),
            0)
      << g_state.ErrorText;
  EXPECT_TRUE(ReadFileBytes("out.edi") == data);
  EXPECT_TRUE(fs::exists("MDCRCV.flg"));
}

TEST_F(TlsJobsTest, RecvFileForEdiWritesTheNoDataRecord) {
  PLK_NEED_TLS_SERVERS();
  EXPECT_EQ(fnRecvFileForEDI("u34", kServerPassword, kNoData.address, 6600, "DOC", "", "out.edi"),
            2)
      << g_state.ErrorText;
  // The record is padded with blanks to 80 characters: 17 of text and 63 spaces.
  EXPECT_EQ(ReadFileBytes("out.edi"), "NO DATA AVAILABLE" + std::string(63, ' '));
}

TEST_F(TlsJobsTest, RecvUnpackFileForSftpUnpacksTheCompressedPackage) {
  PLK_NEED_TLS_SERVERS();
  ASSERT_EQ(PackFileCompressed("info.txt", "made.pkg"), 0) << g_state.ErrorText;
  WriteFileBytes(Outbox(kGood, "u35") / "PKG", ReadFileBytes("made.pkg"));
  // With the local copy gone, the unpacked files can come only from what the job fetched.
  fs::remove("made.pkg");
  EXPECT_EQ(fnRecvUnpackFileForSFTP("u35", kServerPassword, kGood.address, 6600, "PKG",
                                    "listing.txt", "in"),
            0)
      << g_state.ErrorText;
  EXPECT_EQ(ReadFileBytes(fs::path("in") / "INV0001"), std::string(3000, 'a'));
  EXPECT_EQ(ReadFileBytes(fs::path("in") / "INV0002"), Pattern(5000, 3));
  EXPECT_TRUE(fs::exists("MDUPCK.flg"));
}

TEST_F(TlsJobsTest, AJobsFailedHandshakeIsAFailedConnect) {
  PLK_NEED_TLS_SERVERS();
  // The expired server's section names no other name: the job's -20, with
  // the handshake's text in the log.
  WriteFileBytes("plinkard.ini", "[tls:" + std::string(kExpired.address) + "]\nTLS=yes\nCAFile=" +
                                     CertFile("ca.pem") + "\nServerName=localhost\n");
  // Set before the job runs, because the return value -20 alone does not tell why the connect
  // failed; the log does.
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  EXPECT_EQ(fnRecvFileForEDI("u36", kServerPassword, kExpired.address, 6600, "DOC", "", "out.edi"),
            -20);
  EXPECT_NE(ReadFileBytes("activity.log").find("[S0024]:TLS to 127.0.16.2 server error"),
            std::string::npos);
  EXPECT_FALSE(fs::exists("MDCLOG.flg"));
}

}  // namespace
}  // namespace plk::test
