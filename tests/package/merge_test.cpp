// Merged bundles: the listed files joined, every failure with its result and
// text, and the output kept after a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "package/io.h"
#include "package/package.h"
#include "plinkard.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class MergeTest : public test::PackageTestBase {
 protected:
  void SetUp() override {
    PackageTestBase::SetUp();
    WriteFileBytes("a", "AAA");
    WriteFileBytes("b", "B\r\nB");
    WriteFileBytes("empty", "");
    test::SetErrorTextTo("before");
  }
  int Merge(const std::string& list) {
    WriteFileBytes("list.txt", list);
    return MergeFiles("list.txt", "out.bin");
  }
};

TEST_F(MergeTest, FilesAreJoinedInListOrder) {
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  ASSERT_EQ(Merge("a\r\n*\r\nb\n* any text\nempty\r\n*\r\na\n*\n<<EOF>>\r\nmissing\r\n"), 0);
  EXPECT_EQ(ReadFileBytes("out.bin"), "AAAB\r\nBAAA");
  EXPECT_EQ(ErrorText(), "before");
  const std::string log = ReadFileBytes("activity.log");
  EXPECT_NE(log.find(" merge a file : File Size = 3 bytes\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" merge empty file : File Size = 0 bytes\r\n"), std::string::npos) << log;

  for (const char* list : {"", "<<EOF>>", "<<EOF>>\r\na\r\n*\r\n", "a\r\n*"}) {
    ASSERT_EQ(Merge(list), 0) << list;
  }
  EXPECT_EQ(ReadFileBytes("out.bin"), "AAA");
}

struct MergeCase {
  const char* name;
  std::string list;
  int result;
  std::string text;  // "before" when untouched
  std::string output;
  std::int64_t write_fault = -1;
  std::int64_t read_fault = -1;
  bool prefix_only = false;
};

TEST_F(MergeTest, FailuresKeepWhatWasJoined) {
  const std::string long_path(128, 'p');
  const MergeCase cases[] = {
      {"empty path line", "a\r\n*\r\n\r\n*\r\n", -5, "[S4002]:Create  file error : ", "AAA", -1, -1,
       true},
      {"second of three missing", "a\r\n*\r\nmissing\r\n*\r\nb\r\n*\r\n", -5,
       "[S4002]:Create missing file error : " + ErrnoString(ENOENT) + "\n", "AAA"},
      {"path of 128 characters", long_path + "\r\n*\r\n", -5,
       "[S4002]:Create " + long_path.substr(0, 127) + " file error : " + ErrnoString(ENAMETOOLONG) +
           "\n",
       ""},
      {"reading a file fails", "a\r\n*\r\n", -5,
       "[S4004]:read a file error : " + ErrnoString(EIO) + "\n", "", -1, 0},
      // A malformed list has a text of its own, never an earlier call's.
      {"path line without line end", "a\r\n*\r\nb", -7,
       "[S4008]:read list.txt InfoFile error : a line has no line end or holds a NUL\n", "AAA"},
      {"path line with a NUL", std::string("a\r\n*\r\nb\0c\r\n*\r\n", 14), -7,
       "[S4008]:read list.txt InfoFile error : a line has no line end or holds a NUL\n", "AAA"},
      {"path line over 4095 bytes", "a\r\n*\r\n" + std::string(4096, 'p') + "\r\n*\r\n", -7,
       "[S4007]:read list.txt InfoFile error : a line is longer than 4095 bytes\n", "AAA"},
      {"list ends after a path line", "a\r\n*\r\nb\r\n", -7,
       "[S4005]:read list.txt InfoFile error : ", "AAAB\r\nB", -1, -1, true},
      {"no star", "a\r\n-\r\n", -7, "[S4006]:read list.txt InfoFile protocal error : no '*'\n",
       "AAA"},
      {"writing fails", "a\r\n*\r\nb\r\n*\r\n", -8,
       "[S4003]:write out.bin file error : " + ErrnoString(ENOSPC) + "\n", "AAAB", 4},
  };
  for (const MergeCase& c : cases) {
    test::SetErrorTextTo("before");
    const int r = test::WithFileFaults(c.write_fault, c.read_fault, [&] { return Merge(c.list); });
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_TRUE(test::ErrorTextIs(c.text, c.prefix_only)) << c.name;
    EXPECT_EQ(ReadFileBytes("out.bin"), c.output) << c.name;
  }
}

// The files go out in gathered writes: a file is read up to its size and
// no further (a read fault set at exactly the files' bytes never strikes),
// and after a failed write the output holds exactly the bytes before it.
TEST_F(MergeTest, GatheredWritesReadUpToTheSizeAndKeepTheBytesBeforeAFailure) {
  const std::string big = test::SeededBytes(package::kDataBufferSize + 1000, 6);
  WriteFileBytes("big", big);
  const std::string list = "a\r\n*\r\nbig\r\n*\r\nb\r\n*\r\n";
  const std::string all = "AAA" + big + "B\r\nB";
  platform::InjectReadFault(static_cast<std::int64_t>(all.size()));
  EXPECT_EQ(Merge(list), 0) << ErrorText();
  platform::InjectReadFault(-1);
  EXPECT_TRUE(ReadFileBytes("out.bin") == all);

  for (const std::size_t budget : {std::size_t{2}, package::kDataBufferSize + 10, all.size() - 1}) {
    SCOPED_TRACE(budget);
    platform::InjectWriteFault(static_cast<std::int64_t>(budget));
    EXPECT_EQ(Merge(list), -8);
    platform::InjectWriteFault(-1);
    EXPECT_EQ(ErrorText(), "[S4003]:write out.bin file error : " + ErrnoString(ENOSPC) + "\n");
    EXPECT_TRUE(ReadFileBytes("out.bin") == all.substr(0, budget));
  }
}

// Creating the output truncates the file under its name: the list and the
// files it names are refused as the output, under any spelling.
TEST_F(MergeTest, AnOutputThatIsOneOfItsInputsIsRefused) {
  // Should a refusal be missed, merging a file into itself stops at the
  // full disk instead of filling it.
  platform::InjectWriteFault(1 << 20);
  const std::string dotted_a = std::string(".") + platform::kPathSeparator + "a";
  const std::string list = "b\r\n*\r\n" + dotted_a + "\n*\n";
  WriteFileBytes("list.txt", list);
  EXPECT_EQ(MergeFiles("list.txt", "list.txt"), -6);
  EXPECT_EQ(ErrorText(), "[S4105]:refused : list.txt is the InfoFile list.txt itself\n");
  EXPECT_EQ(ReadFileBytes("list.txt"), list);

  EXPECT_EQ(MergeFiles("list.txt", "a"), -6);
  EXPECT_EQ(ErrorText(), "[S4106]:refused : a is listed as " + dotted_a + " in its own InfoFile\n");
  EXPECT_EQ(ReadFileBytes("a"), "AAA");

  // Not there yet: the files before it are joined, as after any failure.
  WriteFileBytes("list.txt", "a\r\n*\r\nout.bin\r\n*\r\nb\r\n*\r\n");
  EXPECT_EQ(MergeFiles("list.txt", "out.bin"), -6);
  EXPECT_EQ(ErrorText(), "[S4106]:refused : out.bin is listed as out.bin in its own InfoFile\n");
  EXPECT_EQ(ReadFileBytes("out.bin"), "AAA");
}

TEST_F(MergeTest, ListOrOutputThatCannotBeOpened) {
  EXPECT_EQ(MergeFiles("missing.txt", "out.bin"), -5);
  EXPECT_EQ(ErrorText(), "[S4001]:open InfoFile missing.txt error : " + ErrnoString(ENOENT) + "\n");
  EXPECT_FALSE(fs::exists("out.bin"));

  WriteFileBytes("list.txt", "a\r\n*\r\n");
  const std::string out = test::Joined("no-such-dir", "out.bin");
  EXPECT_EQ(MergeFiles("list.txt", out.c_str()), -6);
  EXPECT_EQ(ErrorText(), "[S4001]:create " + out + " file error : " + ErrnoString(ENOENT) + "\n");

  // A list that cannot be read is no empty list.
  fs::create_directories("list-dir");
  const int r = MergeFiles("list-dir", "out.bin");
  EXPECT_TRUE(r == -5 || r == -7) << r;

  EXPECT_EQ(MergeFiles(nullptr, "out.bin"), -1);
  EXPECT_EQ(MergeFiles("list.txt", nullptr), -1);
}

}  // namespace
}  // namespace plk::test
