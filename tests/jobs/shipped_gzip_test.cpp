// The compressed jobs with the gzip program the Windows SDK ships
// (tools/gzip), in place of the test build of gzip: what an SDK user's host
// meets when it puts that gzip.exe beside itself.
#include <string>
#include <vector>

#include "jobs/jobs_test.h"
#include "package/compressed.h"
#include "platform/paths.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

std::string ShippedGzip() {
#ifndef PLINKARD_SHIPPED_GZIP_RELATIVE
  return "";
#else
  char path[4096];
  if (!platform::PathBesideHostProgram(path, PLINKARD_SHIPPED_GZIP_RELATIVE)) return "";
  return fs::exists(path) ? path : "";
#endif
}

class ShippedGzipTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    program_ = ShippedGzip();
    if (program_.empty()) GTEST_SKIP() << "built without the gzip tool (PLINKARD_TOOLS, zlib)";
    fs::create_directories("in");
    WriteFileBytes("a.txt", std::string(3000, 'a'));
    WriteFileBytes("b.bin", Pattern(70000, 3));
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin"));
  }

  std::string program_;
  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
};

TEST_F(ShippedGzipTest, CarriesBothCompressedJobs) {
  GzipSetup shipped(program_);
  auto upload = std::make_shared<UploadLog>();
  {
    FakeServer server(Login() + ServeUpload(upload));
    ASSERT_EQ(
        fnPackSendFileForAll("user", "secret", "127.0.0.1", server.Port(), "SFTP", "info.txt"), 0)
        << g_state.ErrorText;
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  }
  const std::string package = upload->file;
  ASSERT_EQ(package.substr(0, 140), PackageHeader(a_));
  // The member this gzip writes keeps the name it compressed (the FNAME
  // flag), as gzip does and the test build of it does not: the shipped
  // program did the work.
  ASSERT_GT(package.size(), 144u);
  EXPECT_EQ(package.substr(140, 3), "\x1f\x8b\x08");
  EXPECT_EQ(static_cast<unsigned char>(package[143]) & 0x08, 0x08);
  EXPECT_EQ(package.substr(package.size() - 20), Trailer(b_.key));
  EXPECT_EQ(TempFilesHere(), "");

  FakeServer server(Login() + ServeDownload("PKG", package));
  EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(), "PKG",
                                    "listing.txt", "in"),
            0)
      << g_state.ErrorText;
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), std::string(3000, 'a'));
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), Pattern(70000, 3));
  EXPECT_EQ(ReadFileBytes("listing.txt"),
            ListingLine(a_, Joined("in", "INV0001")) + ListingLine(b_, Joined("in", "INV0002")));
  EXPECT_EQ(TempFilesHere(), "");
}

}  // namespace
}  // namespace plk::test
