// The pieces under compressed packages: temporary names, where the gzip
// program is looked for, running it with a time-out, and the two gzip steps
// with the files each leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "package/compressed.h"
#include "package/temp_name.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "plinkard.h"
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

// Claims a name as the jobs do; the name, or "" when none was had.
std::string Claim(const char* templ, TempUse use, TempNameClaim& claim,
                  TempNameResult expected = TempNameResult::kClaimed) {
  char name[16];
  const TempNameResult r = ClaimTempName(name, templ, use, claim);
  EXPECT_EQ(r, expected) << templ;
  return r == TempNameResult::kClaimed ? std::string(name) : std::string();
}

// Holds the lock on a name's lock file as another process's job would
// (two descriptors opened apart exclude each other, in one process too).
struct OtherHolder {
  explicit OtherHolder(const std::string& name)
      : path(name + kTempLockSuffix),
        fd(platform::OpenLocked((name + kTempLockSuffix).c_str(), platform::kOpenRead |
                                                                      platform::kOpenWrite |
                                                                      platform::kOpenCreate)) {}
  ~OtherHolder() { Release(); }
  // As a job lets a name go: its lock file removed while still held.
  void Release() {
    if (fd.Valid()) {
      platform::RemoveFile(path.c_str());
      platform::UnlockFile(fd.Get());
    }
    fd.Reset();
  }
  std::string path;
  platform::FileDescriptor fd;
};

TEST_F(GzipTest, TempNamesAreHeldByALockAndTakeTheFirstFreeLetter) {
  const std::string d = TempNameDigits();
  TempNameClaim first;
  EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, first), "QJa" + d);
  // Nothing is made under the name; the lock file holds it, and goes when
  // the claim does.
  EXPECT_EQ(TempFilesHere(), "QJa" + d + ".lock");
  {
    TempNameClaim second;
    EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, second), "QJb" + d);
  }
  EXPECT_EQ(TempFilesHere(), "QJa" + d + ".lock");
  first.Release();
  EXPECT_EQ(TempFilesHere(), "");

  // Held by another: passed over, and its lock file left alone.
  OtherHolder other("QJa" + d);
  TempNameClaim third;
  EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, third), "QJb" + d);
  EXPECT_TRUE(fs::exists("QJa" + d + ".lock"));
  third.Release();
  other.Release();

  // A lock file that a killed run left is taken over, not made anew.
  WriteFileBytes("QJa" + d + ".lock", "");
  TempNameClaim fourth;
  EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, fourth), "QJa" + d);
  fourth.Release();
  EXPECT_EQ(TempFilesHere(), "");
}

TEST_F(GzipTest, LeftoversOfKilledRuns) {
  const std::string d = TempNameDigits();
  const std::string log_name = "activity.log";
  ASSERT_EQ(fnLogFileDesc(log_name.c_str()), 0);
  // A package nobody holds may be the only copy of a delivered one: it is
  // kept, whatever is there beside it, and the next name taken.
  WriteFileBytes("QJa" + d, "delivered");
  fs::create_directory("QJb" + d);
#if !defined(_WIN32)
  fs::create_symlink("nowhere", "QJc" + d);
#else
  WriteFileBytes("QJc" + d, "x");
#endif
  {
    TempNameClaim claim;
    EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, claim), "QJd" + d);
    EXPECT_FALSE(fs::exists("nowhere")) << "a link is never followed";
  }
  EXPECT_EQ(ReadFileBytes("QJa" + d), "delivered");
  // A gzip pair holds copies only: both halves go, each with a log line,
  // and the name is taken.
  WriteFileBytes("ZPa" + d, "copy");
  WriteFileBytes("ZPa" + d + ".gz", "compressed");
  WriteFileBytes("UZa" + d + ".gz", "received");
  {
    TempNameClaim zp;
    TempNameClaim uz;
    EXPECT_EQ(Claim(kCompressTempTemplate, TempUse::kGzipPair, zp), "ZPa" + d);
    EXPECT_EQ(Claim(kUnzipTempTemplate, TempUse::kGzipPair, uz), "UZa" + d);
    EXPECT_FALSE(fs::exists("ZPa" + d));
    EXPECT_FALSE(fs::exists("ZPa" + d + ".gz"));
    EXPECT_FALSE(fs::exists("UZa" + d + ".gz"));
  }
  fnLogFileDesc(nullptr);
  const std::string log = ReadFileBytes(log_name);
  for (const std::string& gone : {"ZPa" + d, "ZPa" + d + ".gz", "UZa" + d + ".gz"}) {
    EXPECT_NE(log.find("removed " + gone + ", a temporary file that an earlier run left"),
              std::string::npos)
        << gone << "\n"
        << log;
  }
  EXPECT_EQ(log.find("QJa" + d), std::string::npos) << log;
}

TEST_F(GzipTest, TempNamesGoOnPastTheLettersWithTheNextNumbers) {
  const unsigned long id = platform::CurrentThreadId() % 100000;
  auto digits = [](unsigned long n) {
    char d[8];
    std::snprintf(d, sizeof d, "%05lu", n % 100000);
    return std::string(d);
  };
  for (char c = 'a'; c <= 'z'; ++c) WriteFileBytes("QJ" + std::string(1, c) + digits(id), "");
  for (char c = 'a'; c <= 'c'; ++c) WriteFileBytes("QJ" + std::string(1, c) + digits(id + 1), "");
  TempNameClaim claim;
  EXPECT_EQ(Claim(kJobTempTemplate, TempUse::kPackage, claim), "QJd" + digits(id + 1));
  // The shape stays: two letters, a letter and five digits.
  TempNameClaim next;
  const std::string n = Claim(kJobTempTemplate, TempUse::kPackage, next);
  EXPECT_EQ(n.size(), 8u);
  EXPECT_TRUE(IsJobPackageName(n.c_str())) << n;
}

#if !defined(_WIN32)
TEST_F(GzipTest, AFolderThatRefusesIsNotCalledFull) {
  // What a read-only or removed current directory gives, apart from every
  // name taken.
  fs::create_directory("gone");
  const fs::path here = fs::current_path();
  fs::current_path("gone");
  fs::remove(here / "gone");
  TempNameClaim claim;
  Claim(kJobTempTemplate, TempUse::kPackage, claim, TempNameResult::kFolderRefused);
  EXPECT_EQ(errno, ENOENT);
  fs::current_path(here);
  if (::geteuid() != 0) {
    fs::create_directory("ro");
    fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec);
    fs::current_path("ro");
    Claim(kJobTempTemplate, TempUse::kPackage, claim, TempNameResult::kFolderRefused);
    fs::current_path(here);
    fs::permissions("ro", fs::perms::owner_all);
  }
}
#endif

TEST_F(GzipTest, TempNamesComeFromTheCallingThread) {
  std::string name_there;
  std::string digits_there;
  std::thread t([&] {
    char name[16];
    TempNameClaim claim;
    if (ClaimTempName(name, kJobTempTemplate, TempUse::kPackage, claim) ==
        TempNameResult::kClaimed) {
      name_there = name;
    }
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
    TempNameClaim claim;
    ASSERT_EQ(CompressToTemp("source.bin", name, claim), 0);
    EXPECT_EQ(std::string(name), "ZPa" + TempNameDigits() + ".gz");
    EXPECT_EQ(TempFilesHere(), std::string(name) + " ZPa" + TempNameDigits() + ".lock")
        << "the copy is gone, the compressed file is there, the pair still held";
    EXPECT_TRUE(claim.Held());
    const std::string gz = ReadFileBytes(name);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(gz.size(), data.size());
    EXPECT_EQ(ReadFileBytes("source.bin"), data);

    // The received data under another name, as unpacking leaves it.
    const std::string received = "UZa" + TempNameDigits() + ".gz";
    fs::rename(name, received);
    claim.Release();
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
  TempNameClaim claim;
  {
    GzipSetup missing((fs::path("no-such-dir") / "gzip").string());
    EXPECT_EQ(CompressToTemp("source.bin", name, claim), -1);
    EXPECT_EQ(TempFilesHere(), "");
  }
  {
    // A program that ends without doing anything: the caller finds no
    // compressed file, and the copy does not stay behind.
    GzipSetup nothing(gzip, GzipSetup::Fault::kNothing);
    EXPECT_EQ(CompressToTemp("source.bin", name, claim), 0);
    claim.Release();
    EXPECT_EQ(TempFilesHere(), "");
  }
  EXPECT_EQ(CompressToTemp("no-such-file", name, claim), -1);
  EXPECT_EQ(TempFilesHere(), "");

  {
    // Every name held by running jobs, one leftover pair among them under
    // a name that is held: nothing made, nothing of theirs touched.
    std::vector<std::unique_ptr<OtherHolder>> others;
    WriteFileBytes("ZPa" + TempNameDigits(), "mine");
    for (char c = 'a'; c <= 'z'; ++c)
      others.push_back(std::make_unique<OtherHolder>("ZP" + std::string(1, c) + TempNameDigits()));
    // The next number's names are free: the claim goes on to them.
    EXPECT_EQ(CompressToTemp("source.bin", name, claim), 0);
    EXPECT_NE(std::string(name).substr(3, 5), TempNameDigits());
    fs::remove(name);
    claim.Release();
    EXPECT_EQ(ReadFileBytes("ZPa" + TempNameDigits()), "mine");
    fs::remove("ZPa" + TempNameDigits());
  }

  // Last: the program goes on after the call has given up on it.
  SetTimeoutForTest(Timeout::kGzip, 100);
  GzipSetup slow(gzip, GzipSetup::Fault::kSlow, 1500);
  EXPECT_EQ(CompressToTemp("source.bin", name, claim), -1);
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
  TempNameClaim claim;
  ASSERT_EQ(CompressToTemp("source.bin", name, claim), 0);
  const std::string compressed = ReadFileBytes(name);
  const std::string gz = "UZa" + TempNameDigits() + ".gz";
  const std::string plain = "UZa" + TempNameDigits();
  fs::remove(name);
  claim.Release();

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
