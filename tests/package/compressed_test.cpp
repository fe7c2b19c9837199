// Compressed packages: round trips through the gzip program, what each
// failure reports, and which temporary files remain after it.
#include "package/compressed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plinkard.h"
#include "state/timeouts.h"
#include "support/gzip_support.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class CompressedTest : public test::PackageTestBase {
 protected:
  void SetUp() override {
    PackageTestBase::SetUp();
    fs::create_directories("in");
    WriteFileBytes("a.txt", std::string(20000, 'a') + "end");
    WriteFileBytes("b.bin", test::SeededBytes(70000, 4));
    WriteFileBytes("empty", "");
    // The entry without a path at the end is passed over.
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin") +
                                   InfoEntry(e_, "empty") + test::HeaderData(a_) + "\r\n" +
                                   "<<EOF>>\r\n");
  }

  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
  HeaderFields e_ = Named("EMPTY", "KEY-E-00000003");
};

// The data of each entry of a package, found by its header and trailer.
std::vector<std::string> EntryData(const std::string& package,
                                   const std::vector<HeaderFields>& entries) {
  std::vector<std::string> data;
  std::size_t at = 0;
  for (const HeaderFields& f : entries) {
    const std::string header = test::PackageHeader(f);
    if (package.compare(at, header.size(), header) != 0) return {};
    at += header.size();
    const std::size_t end = package.find(test::Trailer(f.key), at);
    if (end == std::string::npos) return {};
    data.push_back(package.substr(at, end - at));
    at = end + 20;
  }
  return at == package.size() ? data : std::vector<std::string>{};
}

TEST_F(CompressedTest, RoundTripIsByteExactThroughEitherProgram) {
  int round = 0;
  for (const std::string& program : {std::string(), test::TestGzipPath()}) {
    SCOPED_TRACE(program.empty() ? "the program found" : program);
    GzipSetup setup(program);
    fs::remove_all("in");
    fs::create_directories("in");
    const std::string log_name = test::Numbered("activity", ++round);
    ASSERT_EQ(fnLogFileDesc(log_name.c_str()), 0);

    ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
    EXPECT_EQ(TempFilesHere(), "");
    const auto data = EntryData(ReadFileBytes("pkg"), {a_, b_, e_});
    ASSERT_EQ(data.size(), 3u);
    for (const std::string& d : data) EXPECT_EQ(d.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_LT(data[0].size(), 1000u);
    // Each log line gives the size of the file itself.
    EXPECT_EQ(ReadFileBytes(log_name).substr(18, 43),
              "pack a.txt file : File Size = 20003 bytes\r\n");

    ASSERT_EQ(UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr), 0) << ErrorText();
    EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), ReadFileBytes("a.txt"));
    EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), ReadFileBytes("b.bin"));
    EXPECT_TRUE(fs::exists(Joined("in", "EMPTY")));
    EXPECT_EQ(ReadFileBytes(Joined("in", "EMPTY")), "");
    EXPECT_EQ(ReadFileBytes("listing.txt"), ListingLine(a_, Joined("in", "INV0001")) +
                                                ListingLine(b_, Joined("in", "INV0002")) +
                                                ListingLine(e_, Joined("in", "EMPTY")));
    const std::string log = ReadFileBytes(log_name);
    EXPECT_NE(
        log.find(" receive " + Joined("in", "INV0002") + " file : file size = 70000 bytes\r\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(TempFilesHere(), "");
  }
}

TEST_F(CompressedTest, AnEntryWithoutAPathBeforeItsSeparatorIsAHeaderError) {
  WriteFileBytes("bad.txt", test::HeaderData(a_) + "\r\n*\r\n");
  test::SetErrorTextTo("before");
  EXPECT_EQ(PackFileCompressed("bad.txt", "pkg"), -7);
  EXPECT_EQ(ErrorText(), "[S4002]:The header error in InfoFile bad.txt \n");
  EXPECT_FALSE(fs::exists("pkg"));
}

TEST_F(CompressedTest, PackingFailuresOfTheProgramDeleteThePackageAndEveryTemporaryFile) {
  const std::string gzip = test::TestGzipPath();
  ASSERT_FALSE(gzip.empty());
  const std::string missing = (fs::path("no-such-dir") / "gzip").string();
  struct Case {
    const char* what;
    std::string program;
    GzipSetup::Fault fault;
    int result;
    std::string text_start;
  };
  const Case cases[] = {
      {"no program", missing, GzipSetup::Fault::kNone, -6, "[S4103]:compress a.txt file error : "},
      {"no compressed file", gzip, GzipSetup::Fault::kNothing, -5,
       "[S4001]:open ZPa" + TempNameDigits() + ".gz file error : " + ErrnoString(ENOENT) + "\n"},
      // Last: the program goes on after the call has given up on it.
      {"too slow", gzip, GzipSetup::Fault::kSlow, -6, "[S4103]:compress a.txt file error : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTimeoutForTest(Timeout::kGzip, c.fault == GzipSetup::Fault::kSlow ? 100 : 0);
    GzipSetup setup(c.program, c.fault, 1500);
    EXPECT_EQ(PackFileCompressed("info.txt", "pkg"), c.result);
    EXPECT_EQ(ErrorText().substr(0, c.text_start.size()), c.text_start);
    EXPECT_GT(ErrorText().size(), c.text_start.size() - 1);
    EXPECT_FALSE(fs::exists("pkg"));
    EXPECT_EQ(TempFilesHere(), "");
  }
}

// A stop during the program's run ends the program and the job at once,
// cleaning up as a failed run does; the server is never reached.
TEST_F(CompressedTest, AStopDuringTheProgramsRunEndsItAndLeavesNothing) {
  const std::string gzip = test::TestGzipPath();
  ASSERT_FALSE(gzip.empty());
  constexpr int kSleepMs = 4000;
  GzipSetup slow(gzip, GzipSetup::Fault::kSlow, kSleepMs);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    // Long enough for the program to start; the job's result tells
    // whether the stop came while it ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped_at = std::chrono::steady_clock::now();
    if (!done.load()) fnCancel();
  });
  // Port 9 of loopback: nothing listens there, and nothing must be asked.
  const int r = fnPackSendFileForAll("user", "secret", "127.0.0.1", 9, "SFTP", "info.txt");
  const auto ended = std::chrono::steady_clock::now();
  done.store(true);
  stopper.join();
  EXPECT_EQ(r, -30);
  char text[256];
  fnGetErrorText(text, sizeof text);
  EXPECT_EQ(std::string(text).substr(0, 8), "[S6004]:");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - stopped_at).count();
  std::printf("a stop during the gzip run took %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, kSleepMs / 2);
  EXPECT_EQ(TempFilesHere(), "");
}

TEST_F(CompressedTest, LeftoverCopiesGoAndTheirNamesAreTaken) {
  // What killed runs left under every name of both pairs holds copies
  // only: each goes when its name is needed, and the packing and unpacking
  // work as if it had never been there.
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string d = std::string(1, c) + TempNameDigits();
    WriteFileBytes("ZP" + d, "stale copy");
    WriteFileBytes("ZP" + d + ".gz", "stale");
    WriteFileBytes("UZ" + d + ".gz", "stale");
    WriteFileBytes("UZ" + d, "stale data");
  }
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  ASSERT_EQ(UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr), 0) << ErrorText();
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), ReadFileBytes("a.txt"));
  for (char c = 'a'; c <= 'z'; ++c) {
    // The first letter was needed; the others are left until they are.
    const std::string d = std::string(1, c) + TempNameDigits();
    EXPECT_EQ(fs::exists("ZP" + d), c != 'a') << d;
    EXPECT_EQ(fs::exists("UZ" + d + ".gz"), c != 'a') << d;
  }
}

TEST_F(CompressedTest, UnpackingFailuresKeepWhatCameBefore) {
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  const std::string good = ReadFileBytes("pkg");
  const auto data = EntryData(good, {a_, b_, e_});
  ASSERT_EQ(data.size(), 3u);
  const std::string first = test::PackageEntry(a_, data[0]);
  HeaderFields c = Named("INV0003", "KEY-C-00000004");
  const std::string header_only = test::HeaderData(c);
  const std::string listing_after_first = ListingLine(a_, Joined("in", "INV0001"));
  std::string corrupt = data[1];
  corrupt[corrupt.size() / 2] ^= 0x55;

  // A failure while the entry's data arrives keeps that data, as it came,
  // under the entry's temporary name beside its target, which the listing
  // names; nothing stays in the current directory.
  struct Case {
    const char* what;
    std::string package;
    int result;
    std::string text;
    bool kept;         // the listing names the kept data
    std::string data;  // which it holds
  };
  const Case cases[] = {
      {"corrupt data", first + test::PackageEntry(c, corrupt), -2,
       "[S3100]: Unzip " + Joined("in", "INV0003") + " file error:", false, ""},
      {"wrong key in the trailer",
       first + test::PackageHeader(c) + data[1] + test::Trailer("WRONG"), -2,
       "[S3030]parse trailer data error\n", true, data[1]},
      {"cut inside an entry", first + test::PackageHeader(c) + data[1], -2,
       "[S3005]:data format error\n", true, data[1].substr(0, data[1].size() - 19)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all("in");
    fs::create_directories("in");
    WriteFileBytes("pkg", k.package);
    EXPECT_EQ(UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr), k.result);
    EXPECT_EQ(ErrorText().substr(0, k.text.size()), k.text);
    EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), ReadFileBytes("a.txt"));
    EXPECT_FALSE(fs::exists(Joined("in", "INV0003")));
    const std::string listing = ReadFileBytes("listing.txt");
    if (k.kept) {
      const std::string kept = test::LastListedPath(listing);
      EXPECT_TRUE(test::IsEntryTemp(kept, "in")) << kept;
      EXPECT_EQ(listing, listing_after_first + ListingLine(c, kept));
      EXPECT_EQ(ReadFileBytes(kept), k.data);
    } else {
      EXPECT_EQ(listing, listing_after_first + header_only);
      EXPECT_EQ(std::distance(fs::directory_iterator("in"), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(TempFilesHere(), "");
  }

  // A package that cannot be opened: its own text, without a line end.
  EXPECT_EQ(UnPackFileCompressed("missing", "listing.txt", "in", nullptr, nullptr), ENOENT);
  EXPECT_EQ(ErrorText(), "[S3001]:open missing file error:" + ErrnoString(ENOENT));
}

TEST_F(CompressedTest, UnpackingWithoutTheProgramFailsEachEntry) {
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  GzipSetup missing((fs::path("no-such-dir") / "gzip").string());
  EXPECT_EQ(UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr), -2);
  const std::string start = "[S3100]: Unzip " + Joined("in", "INV0001") + " file error:";
  EXPECT_EQ(ErrorText().substr(0, start.size()), start);
  EXPECT_EQ(ReadFileBytes("listing.txt"), test::HeaderData(a_));
  EXPECT_TRUE(fs::is_empty("in"));
  EXPECT_EQ(TempFilesHere(), "");
}

// A failed write (a full disk) while an entry's data arrives, or while it
// is decompressed into its file: no part of an entry under its own name,
// nothing left in the current directory, and the listing keeps the lines of
// the files in place, which it is written after.
TEST_F(CompressedTest, AFailedWriteLeavesOnlyWholeFilesAndTheirLines) {
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  const auto data = EntryData(ReadFileBytes("pkg"), {a_, b_, e_});
  ASSERT_EQ(data.size(), 3u);
  const std::string a_line = ListingLine(a_, Joined("in", "INV0001"));
  // Written for the entries: each one's compressed data, then its
  // decompressed file; the listing after them.
  const std::int64_t a_data = static_cast<std::int64_t>(data[0].size());
  const std::int64_t all =
      static_cast<std::int64_t>(data[0].size() + data[1].size() + data[2].size() + 20003 + 70000);
  const std::string enospc = ErrnoString(ENOSPC);
  const std::string listing_error = "[S3006]:write data to listing.txt file error:" + enospc + "\n";
  struct Case {
    const char* what;
    std::int64_t budget;
    std::string text;
    bool prefix_only;
    bool a_stays;
  };
  const Case cases[] = {
      {"the first entry's data", 10,
       "[S3006]:write data to UZa" + TempNameDigits() + ".gz file error:" + enospc + "\n", false,
       false},
      {"the first entry's file", a_data + 100, "[S3006]:write data to " + Joined("in", "."), true,
       false},
      {"the second entry's data", a_data + 20003 + 100,
       "[S3006]:write data to UZa" + TempNameDigits() + ".gz file error:" + enospc + "\n", false,
       false},
      {"the first line", all + 50, listing_error, false, false},
      {"the second line", all + static_cast<std::int64_t>(a_line.size()) + 10, listing_error, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("in");
    fs::create_directories("in");
    platform::InjectWriteFault(c.budget);
    const int r = UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr);
    platform::InjectWriteFault(-1);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(test::ErrorTextIs(c.text, c.prefix_only));
    EXPECT_EQ(TempFilesHere(), "");
    EXPECT_FALSE(fs::exists(Joined("in", "INV0002")));
    if (c.a_stays) {
      EXPECT_EQ(ReadFileBytes(Joined("in", "INV0001")), ReadFileBytes("a.txt"));
      EXPECT_EQ(ReadFileBytes("listing.txt"), a_line);
      EXPECT_EQ(std::distance(fs::directory_iterator("in"), fs::directory_iterator()), 1);
    } else {
      EXPECT_TRUE(fs::is_empty("in"));
      EXPECT_FALSE(fs::exists("listing.txt"));
    }
  }
}

// A write that fails while a file is copied around the program names the
// full disk, whatever system error an earlier call left behind. Unpacking
// meets it as plain unpacking does: a failed write of the entry's file.
TEST_F(CompressedTest, AFailedCopyAroundTheProgramNamesItsOwnReason) {
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  const auto data = EntryData(ReadFileBytes("pkg"), {a_, b_, e_});
  ASSERT_EQ(data.size(), 3u);
  const std::string enospc = ErrnoString(ENOSPC);
  fs::remove("pkg");

  // Packing: the copy that the program compresses.
  platform::SetLastSystemError(2);
  platform::InjectWriteFault(100);
  int r = PackFileCompressed("info.txt", "pkg");
  platform::InjectWriteFault(-1);
  EXPECT_EQ(r, -6);
  EXPECT_EQ(ErrorText(), "[S4103]:compress a.txt file error : " + enospc + "\n");
  EXPECT_EQ(TempFilesHere(), "");
  fs::remove("pkg");

  // Unpacking: the decompressed data copied into the entry's file, after
  // the received data.
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  platform::SetLastSystemError(2);
  platform::InjectWriteFault(static_cast<std::int64_t>(data[0].size() + 100));
  r = UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr);
  platform::InjectWriteFault(-1);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(test::ErrorTextIs("[S3006]:write data to " + Joined("in", "."), true));
  EXPECT_TRUE(ErrorText().ends_with(".entry file error:" + enospc + "\n")) << ErrorText();
  EXPECT_FALSE(fs::exists(Joined("in", "INV0001")));
  EXPECT_EQ(TempFilesHere(), "");
}

TEST_F(CompressedTest, OutputsThatAreTheirOwnInputsAreRefused) {
  // Should a refusal be missed, nothing grows beyond this.
  platform::InjectWriteFault(1 << 22);
  const std::string info = ReadFileBytes("info.txt");
  EXPECT_EQ(PackFileCompressed("info.txt", "info.txt"), -6);
  EXPECT_EQ(ErrorText(), "[S4105]:refused : info.txt is the InfoFile info.txt itself\n");
  EXPECT_EQ(ReadFileBytes("info.txt"), info);

  const std::string b = ReadFileBytes("b.bin");
  EXPECT_EQ(PackFileCompressed("info.txt", "b.bin"), -6);
  EXPECT_EQ(ErrorText(), "[S4106]:refused : b.bin is listed as b.bin in its own InfoFile\n");
  EXPECT_EQ(ReadFileBytes("b.bin"), b);

  // Not there before the call: refused before it is compressed.
  WriteFileBytes("self.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "new.pkg"));
  EXPECT_EQ(PackFileCompressed("self.txt", "new.pkg"), -6);
  EXPECT_EQ(ErrorText(), "[S4106]:refused : new.pkg is listed as new.pkg in its own InfoFile\n");
  EXPECT_FALSE(fs::exists("new.pkg"));
  EXPECT_EQ(TempFilesHere(), "");

  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  const std::string package = ReadFileBytes("pkg");
  EXPECT_EQ(UnPackFileCompressed("pkg", "pkg", "in", nullptr, nullptr), EINVAL);
  EXPECT_EQ(ErrorText(), "[S3102]:refused : the listing pkg is the package pkg itself\n");
  EXPECT_EQ(ReadFileBytes("pkg"), package);
  EXPECT_TRUE(fs::is_empty("in"));
}

TEST_F(CompressedTest, AnEntryWithoutANameFailsBeforeAnythingIsWritten) {
  ASSERT_EQ(PackFileCompressed("info.txt", "pkg"), 0) << ErrorText();
  const auto data = EntryData(ReadFileBytes("pkg"), {a_, b_, e_});
  ASSERT_EQ(data.size(), 3u);
  WriteFileBytes("pkg", test::PackageEntry(Named(""), data[0]));
  EXPECT_EQ(UnPackFileCompressed("pkg", "listing.txt", "in", nullptr, nullptr), -4);
  EXPECT_EQ(ErrorText().substr(0, 16), "[S3001]:create i");
  EXPECT_TRUE(fs::is_empty("in"));
  EXPECT_EQ(TempFilesHere(), "");
}

}  // namespace
}  // namespace plk::test
