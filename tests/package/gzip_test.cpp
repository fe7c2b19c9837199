// The pieces under compressed packages: temporary names, where the gzip
// program is looked for, running it with a time-out, and the two gzip steps
// with the files each leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "package/compressed.h"
#include "package/temp_name.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "state/timeouts.h"
#include "support/gzip_support.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

bool WaitForFile(const char* name, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (fs::exists(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(name);
}

class GzipTest : public test::PackageTestBase {};

TEST_F(GzipTest, TempNamesTakeTheFirstFreeLetterAndTheThreadDigits) {
  const std::string d = TempNameDigits();
  char name[16];
  ASSERT_TRUE(MakeTempName(name, kJobTempTemplate));
  EXPECT_EQ(std::string(name), "QJa" + d);
  // The name is made, empty, so that nobody else can take it; the next
  // call of the same thread takes the next letter.
  EXPECT_EQ(TempFilesHere(), "QJa" + d);
  EXPECT_EQ(ReadFileBytes("QJa" + d), "");
  ASSERT_TRUE(MakeTempName(name, kJobTempTemplate));
  EXPECT_EQ(std::string(name), "QJb" + d);

  // A file, a directory and a dangling link all take their letter; other
  // templates are not disturbed by them.
  fs::create_directory("QJc" + d);
#if !defined(_WIN32)
  fs::create_symlink("nowhere", "QJd" + d);
#else
  WriteFileBytes("QJd" + d, "x");
#endif
  ASSERT_TRUE(MakeTempName(name, kJobTempTemplate));
  EXPECT_EQ(std::string(name), "QJe" + d);
  EXPECT_FALSE(fs::exists("nowhere")) << "a link is never followed";
  ASSERT_TRUE(MakeTempName(name, kCompressTempTemplate, ".gz"));
  EXPECT_EQ(std::string(name), "ZPa" + d);

  // With a suffix: the name with the suffix must be free too (made names
  // the name), or the name must be free while the name with the suffix is
  // made.
  WriteFileBytes("UZa" + d + ".gz", "x");
  ASSERT_TRUE(MakeTempName(name, kUnzipTempTemplate, ".gz"));
  EXPECT_EQ(std::string(name), "UZb" + d);
  EXPECT_EQ(ReadFileBytes("UZa" + d + ".gz"), "x");
  int fd = -1;
  ASSERT_TRUE(MakeTempName(name, kUnzipTempTemplate, ".gz", TempFile::kNameWithSuffix, &fd));
  EXPECT_EQ(std::string(name), "UZc" + d);
  EXPECT_FALSE(fs::exists("UZc" + d));
  EXPECT_TRUE(fs::exists("UZc" + d + ".gz"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::WriteFile(fd, "gz", 2), 2);
  platform::CloseFile(fd);
  EXPECT_EQ(ReadFileBytes("UZc" + d + ".gz"), "gz");

  for (char c = 'f'; c <= 'y'; ++c) WriteFileBytes("QJ" + std::string(1, c) + d, "");
  ASSERT_TRUE(MakeTempName(name, kJobTempTemplate));
  EXPECT_EQ(std::string(name), "QJz" + d);
  EXPECT_FALSE(MakeTempName(name, kJobTempTemplate));
  EXPECT_EQ(std::string(name), kJobTempTemplate);
}

TEST_F(GzipTest, TempNamesComeFromTheCallingThread) {
  std::string name_there;
  std::string digits_there;
  std::thread t([&] {
    char name[16];
    if (MakeTempName(name, kJobTempTemplate)) name_there = name;
    digits_there = TempNameDigits();
  });
  t.join();
  EXPECT_EQ(name_there, "QJa" + digits_there);
  EXPECT_NE(digits_there, TempNameDigits());
}

TEST(GzipPath, IsCutFromTheHostCommandLine) {
  struct Case {
    const char* command_line;
    const char* path;  // nullptr: no path
  };
  const std::string longest = "C:\\" + std::string(115, 'd') + "\\h.exe";  // 127 characters
  const std::string too_long = "C:\\" + std::string(116, 'd') + "\\h.exe";
  const Case cases[] = {
      {"\"C:\\App\\host.exe\" -x", "C:\\App\\gzip.exe"},
      {"C:\\App\\host.exe -x y", "C:\\App\\gzip.exe"},
      {"\"C:\\App\\host.exe\"", "C:\\App\\gzip.exe"},
      {"\"C:\\Program Files\\App\\host.exe\" -x", "C:\\Program Files\\App\\gzip.exe"},
      {"host.exe -x", "gzip.exe"},
      {"\"host.exe\"", "gzip.exe"},
      {"", "gzip.exe"},
      {"\\\\server\\share\\host.exe", "\\\\server\\share\\gzip.exe"},
      {longest.c_str(), nullptr},
      {too_long.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    char path[kGzipAreaSize];
    const bool ok = platform::PathBesideCommandWord(c.command_line, "gzip.exe", path);
    if (c.command_line == longest) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(std::string(path), longest.substr(0, longest.size() - 5) + "gzip.exe");
    } else if (c.path == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(path, "");
    } else {
      ASSERT_TRUE(ok);
      EXPECT_STREQ(path, c.path);
    }
  }
  // The result must fit its area.
  char small[12];
  EXPECT_FALSE(platform::PathBesideCommandWord("C:\\App\\host.exe", "gzip.exe", small));
  EXPECT_STREQ(small, "");
}

TEST(GzipPath, TheHostFindsItsOwnProgram) {
  char path[kGzipAreaSize];
  ASSERT_TRUE(GzipProgramPath(path));
  const std::string beside = test::TestGzipPath();
  // Under Windows the test build lies beside the test executable; natively it
  // lies in a folder of its own, so the system's gzip is found through PATH.
  if (!beside.empty() && fs::path(beside).parent_path() == fs::path(path).parent_path()) {
    EXPECT_TRUE(fs::equivalent(path, beside)) << path;
  } else {
    EXPECT_STREQ(path, "gzip");
  }
  SetGzipProgramForTest("elsewhere/gzip");
  ASSERT_TRUE(GzipProgramPath(path));
  EXPECT_STREQ(path, "elsewhere/gzip");
  SetGzipProgramForTest(nullptr);
}

// The platform's run with a time-out, on the test program's own command
// lines.
TEST_F(GzipTest, RunsAProgramAndLeavesOneThatOverrunsRunning) {
  const std::string gzip = test::TestGzipPath();
  ASSERT_FALSE(gzip.empty());
  WriteFileBytes("f", "data");
  const std::string line = gzip + " -9  -f f ";
  const char* argv[] = {gzip.c_str(), "-9", "-f", "f", nullptr};
  EXPECT_EQ(platform::RunProgram({line.c_str(), argv}, 60000), platform::RunResult::kEnded);
  EXPECT_TRUE(fs::exists("f.gz"));
  EXPECT_FALSE(fs::exists("f"));

  const std::string missing = (fs::path("no-such-dir") / "gzip").string();
  const std::string missing_line = missing + " -9  -f f ";
  const char* missing_argv[] = {missing.c_str(), "-9", "-f", "f", nullptr};
  EXPECT_EQ(platform::RunProgram({missing_line.c_str(), missing_argv}, 60000),
            platform::RunResult::kNotStarted);

  WriteFileBytes("slow", "data");
  GzipSetup slow("", GzipSetup::Fault::kSlow, 1500);
  const std::string slow_line = gzip + " -9  -f slow ";
  const char* slow_argv[] = {gzip.c_str(), "-9", "-f", "slow", nullptr};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::RunProgram({slow_line.c_str(), slow_argv}, 100),
            platform::RunResult::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // Not stopped: it goes on and does its work.
  EXPECT_TRUE(WaitForFile("slow.gz", 20000));
}

// Round trips through both programs: the one the library finds (the
// system's natively) and the test build.
TEST_F(GzipTest, CompressedCopyAndDecompressedTargetRoundTrip) {
  const std::string data = test::SeededBytes(300000, 5) + std::string(100000, 'a');
  WriteFileBytes("source.bin", data);
  for (const std::string& program : {std::string(), test::TestGzipPath()}) {
    SCOPED_TRACE(program);
    GzipSetup setup(program);
    char name[kGzipAreaSize];
    ASSERT_EQ(CompressToTemp("source.bin", name), 0);
    EXPECT_EQ(std::string(name), "ZPa" + TempNameDigits() + ".gz");
    EXPECT_EQ(TempFilesHere(), name) << "the copy is gone, the compressed file is there";
    const std::string gz = ReadFileBytes(name);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(gz.size(), data.size());
    EXPECT_EQ(ReadFileBytes("source.bin"), data);

    // The received data under another name, as unpacking leaves it.
    const std::string received = "UZa" + TempNameDigits() + ".gz";
    fs::rename(name, received);
    fs::create_directories("in");
    {
      platform::FileDescriptor out(platform::OpenFile(
          "in/out.bin", platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive));
      ASSERT_TRUE(out.Valid());
      std::int64_t copied = 0;
      ASSERT_EQ(DecompressInto(received.c_str(), out.Get(), &copied), 0);
      EXPECT_EQ(copied, static_cast<std::int64_t>(data.size()));
    }
    EXPECT_EQ(ReadFileBytes("in/out.bin"), data);
    EXPECT_EQ(TempFilesHere(), "");
    fs::remove("in/out.bin");
  }
}

TEST_F(GzipTest, CompressingLeavesNoTemporaryFileWhateverTheProgramDoes) {
  WriteFileBytes("source.bin", "some data");
  const std::string gzip = test::TestGzipPath();
  ASSERT_FALSE(gzip.empty());
  char name[kGzipAreaSize];
  {
    GzipSetup missing((fs::path("no-such-dir") / "gzip").string());
    EXPECT_EQ(CompressToTemp("source.bin", name), -1);
    EXPECT_EQ(TempFilesHere(), "");
  }
  {
    // A program that ends without doing anything: the caller finds no
    // compressed file, and the copy does not stay behind.
    GzipSetup nothing(gzip, GzipSetup::Fault::kNothing);
    EXPECT_EQ(CompressToTemp("source.bin", name), 0);
    EXPECT_EQ(TempFilesHere(), "");
  }
  EXPECT_EQ(CompressToTemp("no-such-file", name), -1);
  EXPECT_EQ(TempFilesHere(), "");

  for (char c = 'a'; c <= 'z'; ++c)
    WriteFileBytes("ZP" + std::string(1, c) + TempNameDigits(), "mine");
  EXPECT_EQ(CompressToTemp("source.bin", name), kNoTempName);
  EXPECT_EQ(ReadFileBytes("ZPa" + TempNameDigits()), "mine");
  for (char c = 'a'; c <= 'z'; ++c) fs::remove("ZP" + std::string(1, c) + TempNameDigits());

  // Last: the program goes on after the call has given up on it.
  SetTimeoutForTest(Timeout::kGzip, 100);
  GzipSetup slow(gzip, GzipSetup::Fault::kSlow, 1500);
  EXPECT_EQ(CompressToTemp("source.bin", name), -1);
  EXPECT_EQ(TempFilesHere(), "");
  EXPECT_EQ(ReadFileBytes("source.bin"), "some data");
}

// Whatever the program does and wherever the copy stops, neither the
// received data nor the decompressed data stays in the current directory;
// a full disk at the target is told apart from the program's failures.
TEST_F(GzipTest, DecompressingLeavesNoTemporaryFileWhateverHappens) {
  const std::string gzip = test::TestGzipPath();
  ASSERT_FALSE(gzip.empty());
  const std::string data = test::SeededBytes(70000, 9);
  WriteFileBytes("source.bin", data);
  char name[kGzipAreaSize];
  ASSERT_EQ(CompressToTemp("source.bin", name), 0);
  const std::string compressed = ReadFileBytes(name);
  const std::string gz = "UZa" + TempNameDigits() + ".gz";
  const std::string plain = "UZa" + TempNameDigits();
  fs::remove(name);

  struct Case {
    const char* what;
    std::string program;
    GzipSetup::Fault fault;
    std::int64_t room;  // bytes the target takes; -1: all of them
    int result;
    std::string left;         // temporary files afterwards
    std::size_t target_size;  // what the target holds
  };
  const Case cases[] = {
      {"no program", (fs::path("no-such-dir") / "gzip").string(), GzipSetup::Fault::kNone, -1, -1,
       "", 0},
      {"does nothing", gzip, GzipSetup::Fault::kNothing, -1, -1, "", 0},
      {"full target", gzip, GzipSetup::Fault::kNone, 5000, kDecompressWriteFailed, "", 5000},
      {"whole", gzip, GzipSetup::Fault::kNone, -1, 0, "", data.size()},
      // Last: the program goes on after the call has given up on it.
      {"too slow", gzip, GzipSetup::Fault::kSlow, -1, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTimeoutForTest(Timeout::kGzip, c.fault == GzipSetup::Fault::kSlow ? 100 : 0);
    GzipSetup setup(c.program, c.fault, 1500);
    WriteFileBytes(gz, compressed);
    fs::remove("target.bin");
    platform::FileDescriptor out(platform::OpenFile(
        "target.bin", platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive));
    ASSERT_TRUE(out.Valid());
    std::int64_t copied = 0;
    GzipFailure why;
    // The program's own writes do not count: only the copy to the target.
    if (c.room >= 0) platform::InjectWriteFault(c.room);
    const int r = DecompressInto(gz.c_str(), out.Get(), &copied, &why);
    platform::InjectWriteFault(-1);
    out.Reset();
    EXPECT_EQ(r, c.result);
    if (r == kDecompressWriteFailed) {
      EXPECT_EQ(why.number, ENOSPC);
    }
    EXPECT_EQ(TempFilesHere(), c.left);
    EXPECT_EQ(ReadFileBytes("target.bin"), data.substr(0, c.target_size));
  }
}

}  // namespace
}  // namespace plk::test
