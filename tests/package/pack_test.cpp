// Packing: the package bytes for InfoFile entries, and every failure with
// its result and text, the package gone afterwards.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "package/io.h"
#include "platform/files.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class PackTest : public test::PackageTestBase {
 protected:
  std::string Log() { return ReadFileBytes("activity.log"); }
};

TEST_F(PackTest, PackageHoldsHeaderExtraRecordsDataAndTrailerPerEntry) {
  WriteFileBytes("a.txt", "hello");
  WriteFileBytes("empty.txt", "");
  HeaderFields a = Named("A.TXT", "KEY-A-00000001");
  a.field7 = "CC0003";
  HeaderFields b = Named("EMPTY", "KEY-B-00000002");
  const std::string x39(39, 'x');
  WriteFileBytes("info.txt", InfoEntry(a, "a.txt", {"A", "", x39}) +
                                 InfoEntry(b, "empty.txt", {}, "* any text") + "<<EOF>>\r\n");
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  test::SetErrorTextTo("before");

  ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0);

  const std::string expected = test::PackageHeader(a) + "A" + std::string(38, ' ') + "\n" +
                               std::string(39, ' ') + "\n" + x39 + "\n" + "hello" +
                               test::Trailer(a.key) + test::PackageHeader(b) + test::Trailer(b.key);
  EXPECT_EQ(ReadFileBytes("out.pkg"), expected);
  EXPECT_EQ(ReadFileBytes("out.pkg").size(), 140u + 3 * 40 + 5 + 20 + 160);
  EXPECT_EQ(ErrorText(), "before");
  const std::string log = Log();
  EXPECT_NE(log.find(" pack a.txt file : File Size = 5 bytes\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" pack empty.txt file : File Size = 0 bytes\r\n"), std::string::npos) << log;
}

TEST_F(PackTest, EndOfListWithoutEndLineAndAnythingAfterTheEndLine) {
  WriteFileBytes("a", "1");
  const HeaderFields f = Named("A");
  struct Case {
    const char* name;
    std::string info;
    std::string package;
  };
  const Case cases[] = {
      {"empty InfoFile", "", ""},
      {"only the end line", "<<EOF>>\r\n", ""},
      {"end line without line end", "<<EOF>>", ""},
      {"end line with text, then garbage", "<<EOF>> trailing\r\nnot an entry", ""},
      {"last separator then end of file", InfoEntry(f, "a"), test::PackageEntry(f, "1")},
      {"last separator without line end", test::HeaderData(f) + "a\r\n*",
       test::PackageEntry(f, "1")},
  };
  for (const Case& c : cases) {
    WriteFileBytes("info.txt", c.info);
    EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), 0) << c.name;
    EXPECT_EQ(ReadFileBytes("out.pkg"), c.package) << c.name;
  }
}

TEST_F(PackTest, HeaderFieldsAreCopiedUncheckedWhateverField7CodeSays) {
  WriteFileBytes("a", "data");
  HeaderFields f = Named("  name with blanks", "k;e'y:KVT:x  ");
  f.field1 = "'KVH:;;;";
  f.field7 = "XY0000";
  WriteFileBytes("info.txt", InfoEntry(f, "a"));
  ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0);
  EXPECT_EQ(ReadFileBytes("out.pkg"), test::PackageEntry(f, "data"));
}

TEST_F(PackTest, ExtraCountReadsLikeADecimalNumberInFourCharacters) {
  WriteFileBytes("a", "");
  struct Case {
    const char* count;
    int extra_lines;
  };
  const Case cases[] = {{"0002", 2},  {"   2", 2}, {"2   ", 2}, {"0000", 0},
                        {"  12", 12}, {"1 2 ", 1}, {"003x", 3}, {"+002", 2},
                        {" +12", 12}, {"  +1", 1}, {"+000", 0}, {"+1+2", 1}};
  for (const Case& c : cases) {
    HeaderFields f = Named("A");
    f.field7 = std::string("CC") + c.count;
    WriteFileBytes("info.txt", InfoEntry(f, "a", std::vector<std::string>(c.extra_lines, "e")));
    ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0) << c.count;
    EXPECT_EQ(ReadFileBytes("out.pkg").size(), 160u + 40u * c.extra_lines) << c.count;
  }
}

TEST_F(PackTest, LongSeparatorLineIsOneLine) {
  WriteFileBytes("a", "1");
  const HeaderFields f = Named("A");
  WriteFileBytes("info.txt",
                 InfoEntry(f, "a", {}, "*" + std::string(6000, '-')) + InfoEntry(f, "a"));
  ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0);
  EXPECT_EQ(ReadFileBytes("out.pkg"), test::PackageEntry(f, "1") + test::PackageEntry(f, "1"));
}

// Entries whose trailer or header straddles the end of the buffer in which
// the package is gathered, a run of empty files longer than one write
// gathers, and a file of more than two buffers: the package is the entries
// byte for byte, and the log names every file once, in order.
TEST_F(PackTest, GatheredEntriesAreByteExactWhereverTheBufferEnds) {
  const std::size_t buffer = package::kDataBufferSize;
  struct File {
    std::string path;
    std::string data;
    std::vector<std::string> extra;
  };
  std::vector<File> files;
  // 140 + (buffer - 150) bytes: the trailer's last 10 bytes fall past the
  // first buffer.
  files.push_back({"a", test::SeededBytes(buffer - 150, 1), {}});
  // It starts at buffer + 10; 140 + 80 + (buffer - 320) + 20 bytes later the
  // next header begins 70 bytes before the second buffer's end.
  files.push_back({"b", test::SeededBytes(buffer - 320, 2), {"x", "y"}});
  for (int i = 0; i < 40; ++i) files.push_back({test::Numbered("e", i), "", {}});
  files.push_back({"big", test::SeededBytes(2 * buffer + 12345, 3), {}});
  files.push_back({"one", "1", {}});

  std::string info;
  std::string expected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    WriteFileBytes(file.path, file.data);
    HeaderFields f = Named(file.path, test::Numbered("K", i));
    f.field7 = "CC000" + std::to_string(file.extra.size());
    info += InfoEntry(f, file.path, file.extra);
    expected += test::PackageHeader(f);
    for (const std::string& x : file.extra) expected += test::Pad(x, 39) + "\n";
    expected += file.data + test::Trailer(f.key);
  }
  WriteFileBytes("info.txt", info);
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0) << ErrorText();
  EXPECT_TRUE(ReadFileBytes("out.pkg") == expected) << "the package differs";

  const std::string log = Log();
  std::size_t at = 0;
  for (const File& file : files) {
    const std::string line = " pack " + file.path +
                             " file : File Size = " + std::to_string(file.data.size()) +
                             " bytes\r\n";
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << file.path << " in\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find(" pack ", at), std::string::npos) << log;
}

// A write that fails (a full disk) is the failure of the piece it falls in,
// whichever write of the gathered bytes meets it: -6 in an entry's header
// or extra records, -8 in its data or trailer, the text naming that entry.
// A failure of another kind after it does not hide it.
TEST_F(PackTest, AFailedWriteIsTheFailureOfThePieceItFallsIn) {
  const std::int64_t buffer = static_cast<std::int64_t>(package::kDataBufferSize);
  const std::string b_data = test::SeededBytes(package::kDataBufferSize + 5000, 4);
  WriteFileBytes("a.txt", "12345");
  WriteFileBytes("b.txt", b_data);
  WriteFileBytes("c.txt", "");
  HeaderFields b = Named("B");
  b.field7 = "CC0001";
  const std::string abc = InfoEntry(Named("A"), "a.txt") + InfoEntry(b, "b.txt", {"extra"}) +
                          InfoEntry(Named("C"), "c.txt");
  const std::int64_t b_start = 165;
  const std::int64_t b_data_start = b_start + 180;
  const std::int64_t c_start = b_data_start + static_cast<std::int64_t>(b_data.size()) + 20;
  struct Case {
    const char* what;
    std::string info;
    std::int64_t budget;  // bytes written before the disk is full
    int result;
    const char* path;
  };
  const Case cases[] = {
      {"A's header", abc, 0, -6, "a.txt"},
      {"A's data", abc, 142, -8, "a.txt"},
      {"A's trailer", abc, 150, -8, "a.txt"},
      {"B's header", abc, b_start + 100, -6, "b.txt"},
      {"B's extra record", abc, b_start + 150, -6, "b.txt"},
      {"B's data, first write", abc, b_data_start + 1000, -8, "b.txt"},
      {"B's data, a later write", abc, b_data_start + buffer + 100, -8, "b.txt"},
      {"B's trailer", abc, c_start - 5, -8, "b.txt"},
      {"C's header", abc, c_start + 3, -6, "c.txt"},
      {"C's trailer", abc, c_start + 141, -8, "c.txt"},
      {"A's data, then a missing file", InfoEntry(Named("A"), "a.txt") + InfoEntry(b, "missing"),
       142, -8, "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes("info.txt", c.info);
    test::SetErrorTextTo("before");
    platform::InjectWriteFault(c.budget);
    const int r = fnPackFile("info.txt", "out.pkg");
    platform::InjectWriteFault(-1);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ErrorText(), "[S4003]:write data to " + std::string(c.path) +
                               " file error : " + ErrnoString(ENOSPC) + "\n");
    EXPECT_FALSE(fs::exists("out.pkg"));
  }
}

// The log names the files packed before a failure that ends the run, though
// their bytes never left the buffer.
TEST_F(PackTest, TheLogNamesTheFilesPackedBeforeAFailure) {
  WriteFileBytes("a.txt", "12345");
  WriteFileBytes("b.txt", "");
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "a.txt") + InfoEntry(Named("B"), "b.txt") +
                                 InfoEntry(Named("C"), "missing.txt"));
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), -5);
  const std::string log = Log();
  const std::size_t a = log.find(" pack a.txt file : File Size = 5 bytes\r\n");
  const std::size_t b = log.find(" pack b.txt file : File Size = 0 bytes\r\n");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b) << log;
  EXPECT_EQ(log.find("missing.txt"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists("out.pkg"));
}

// A file is read up to its size and no further: a read fault set at exactly
// the files' bytes never strikes, since no read is made only to find the
// end. A read that brings less than asked before the size is no end, so the
// read after it meets the fault.
TEST_F(PackTest, AFileIsReadUpToItsSizeAndNoShortReadBeforeItEndsIt) {
  const std::string b_data = test::SeededBytes(300000, 5);
  WriteFileBytes("a.txt", "12345");
  WriteFileBytes("b.txt", b_data);
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "a.txt") + InfoEntry(Named("B"), "b.txt"));
  platform::InjectReadFault(static_cast<std::int64_t>(5 + b_data.size()));
  EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), 0) << ErrorText();
  platform::InjectReadFault(-1);
  EXPECT_TRUE(ReadFileBytes("out.pkg") ==
              test::PackageEntry(Named("A"), "12345") + test::PackageEntry(Named("B"), b_data));

  platform::InjectReadFault(1000);
  EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), -5);
  platform::InjectReadFault(-1);
  EXPECT_EQ(ErrorText(), "[S4002]:read data from b.txt file error : " + ErrnoString(EIO) + "\n");
  EXPECT_FALSE(fs::exists("out.pkg"));
}

// Each failure: its result, its text, and no package left behind.
struct FailureCase {
  const char* name;
  std::string info;      // InfoFile content
  std::string expected;  // ErrorText afterwards ("before" when untouched)
  int result;
  std::int64_t write_fault = -1;
  std::int64_t read_fault = -1;
  bool prefix_only = false;  // the text ends in an error text left from before
};

class PackFailureTest : public PackTest, public ::testing::WithParamInterface<int> {};

std::vector<FailureCase> FailureCases() {
  const HeaderFields f = Named("A");
  const std::string line = test::HeaderData(f);
  HeaderFields three = f;
  three.field7 = "CC0002";
  auto with_count = [&](const char* count) {
    HeaderFields g = f;
    g.field7 = std::string("CC") + count;
    return InfoEntry(g, "a.txt");
  };
  const std::string long_path(128, 'p');
  const std::string enospc = ErrnoString(ENOSPC);
  const std::string kLfOnly =
      "[S4010]:read info.txt InfoFile error : an entry line ends in LF alone, the lines must end "
      "in CR LF\n";
  const std::string kUnended =
      "[S4011]:read info.txt InfoFile error : an entry line is longer than 4095 bytes, holds a NUL "
      "or has no line end\n";
  return {
      {"empty path", line + "\r\n*\r\n", "[S4001]:open  file error : ", -5, -1, -1, true},
      {"missing file", InfoEntry(f, "missing.txt"),
       "[S4001]:open missing.txt file error : " + ErrnoString(ENOENT) + "\n", -5},
      {"path of 128 characters", InfoEntry(f, long_path),
       "[S4001]:open " + long_path.substr(0, 127) + " file error : " + ErrnoString(ENAMETOOLONG) +
           "\n",
       -5},
      {"second of three missing",
       InfoEntry(f, "a.txt") + InfoEntry(f, "missing.txt") + InfoEntry(f, "a.txt"),
       "[S4001]:open missing.txt file error : " + ErrnoString(ENOENT) + "\n", -5},
      {"reading the file fails", InfoEntry(f, "a.txt"),
       "[S4002]:read data from a.txt file error : " + ErrnoString(EIO) + "\n", -5, -1, 0},
      {"header write fails", InfoEntry(f, "a.txt"),
       "[S4003]:write data to a.txt file error : " + enospc + "\n", -6, 0},
      {"extra line missing", test::HeaderData(three) + "a.txt\r\n$one\r\n*\r\n",
       "[S4003]:write data to a.txt file error : ", -6, -1, -1, true},
      {"extra line of 40 characters", InfoEntry(three, "a.txt", {"x", std::string(40, 'y')}),
       "[S4003]:write data to a.txt file error : ", -6, -1, -1, true},
      {"extra line without $", test::HeaderData(three) + "a.txt\r\n$x\r\nx\r\n*\r\n",
       "[S4003]:write data to a.txt file error : ", -6, -1, -1, true},
      {"extra line ends in LF alone", test::HeaderData(three) + "a.txt\r\n$x\r\n$y\n*\r\n",
       "[S4003]:write data to a.txt file error : ", -6, -1, -1, true},
      {"entry line ends in LF alone", line + "a.txt\n*\r\n", kLfOnly, -7},
      {"last line without line end", line + "a.txt", kUnended, -7},
      {"line of one byte", "\n", kLfOnly, -7},
      {"line longer than 4095 bytes", line + std::string(4000, 'p') + "\r\n*\r\n", kUnended, -7},
      {"NUL inside the entry line", line + std::string("a.t\0xt\r\n*\r\n", 11), kUnended, -7},
      {"entry line of 127 characters", line.substr(0, 127) + "\r\n*\r\n",
       "[S4002]:The header error in InfoFile info.txt \n", -7},
      {"entry line of 126 characters", line.substr(0, 126) + "\r\n",
       "[S4002]:The header error in InfoFile info.txt \n", -7},
      {"ExtraCount all blanks", with_count("    "),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"ExtraCount negative", with_count("-001"),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"ExtraCount not a number", with_count("x001"),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"ExtraCount a plus sign alone", with_count("   +"),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"ExtraCount a blank after the plus sign", with_count("+ 12"),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"ExtraCount two signs", with_count("+-01"),
       "[S4002]:The extra line count error in InfoFile info.txt \n", -7},
      {"no separator line at the end", line + "a.txt\r\n",
       "[S4002]:read data from a.txt infofile error : ", -7, -1, -1, true},
      {"separator not a star", line + "a.txt\r\n-\r\n",
       "[S4009]:the formated error ,need '*' in the  a.txt infofile \n", -7},
      {"separator line empty", line + "a.txt\r\n\r\n",
       "[S4009]:the formated error ,need '*' in the  a.txt infofile \n", -7},
      {"file data write fails", InfoEntry(f, "a.txt"),
       "[S4003]:write data to a.txt file error : " + enospc + "\n", -8, 140},
      {"trailer write fails", InfoEntry(f, "a.txt"),
       "[S4003]:write data to a.txt file error : " + enospc + "\n", -8, 140 + 5},
  };
}

TEST_P(PackFailureTest, ResultTextAndNoPackage) {
  const FailureCase c = FailureCases()[static_cast<std::size_t>(GetParam())];
  WriteFileBytes("a.txt", "12345");
  WriteFileBytes("info.txt", c.info);
  test::SetErrorTextTo("before");
  const int r = test::WithFileFaults(c.write_fault, c.read_fault,
                                     [] { return fnPackFile("info.txt", "out.pkg"); });
  EXPECT_EQ(r, c.result) << c.name;
  EXPECT_TRUE(test::ErrorTextIs(c.expected, c.prefix_only)) << c.name;
  EXPECT_FALSE(fs::exists("out.pkg")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PackFailureTest,
                         ::testing::Range(0, static_cast<int>(FailureCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string n =
                               FailureCases()[static_cast<std::size_t>(info.param)].name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST_F(PackTest, InfoFileOrPackageThatCannotBeOpened) {
  test::SetErrorTextTo("before");
  EXPECT_EQ(fnPackFile("missing.txt", "out.pkg"), -5);
  EXPECT_EQ(ErrorText(), "[S4001]:open InfoFile missing.txt error : " + ErrnoString(ENOENT) + "\n");
  EXPECT_FALSE(fs::exists("out.pkg"));

  WriteFileBytes("info.txt", "<<EOF>>\r\n");
  const std::string package = test::Joined("no-such-dir", "out.pkg");
  EXPECT_EQ(fnPackFile("info.txt", package.c_str()), -6);
  EXPECT_EQ(ErrorText(),
            "[S4001]:Create file " + package + " error : " + ErrnoString(ENOENT) + "\n");
  // The InfoFile was closed again: it can be replaced.
  EXPECT_TRUE(fs::remove("info.txt"));

  EXPECT_EQ(fnPackFile(nullptr, "out.pkg"), -1);
  EXPECT_EQ(fnPackFile("info.txt", nullptr), -1);
}

// A stream that cannot be read is no end of the list: packing a directory
// as the InfoFile never gives an empty package and success.
TEST_F(PackTest, UnreadableInfoFileIsAFailure) {
  fs::create_directories("info-dir");
  const int r = fnPackFile("info-dir", "out.pkg");
  EXPECT_TRUE(r == -5 || r == -7) << r;  // as far as the platform lets it be opened
  if (r == -7) {
    EXPECT_EQ(ErrorText(),
              "[S4002]:read data from info-dir infofile error : " + ErrnoString(EISDIR) + "\n");
  }
  EXPECT_FALSE(fs::exists("out.pkg"));
}

TEST_F(PackTest, AnExistingPackageIsReplacedAndAFailureRemovesIt) {
  WriteFileBytes("a", "1");
  WriteFileBytes("out.pkg", std::string(10000, 'o'));
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "a"));
  ASSERT_EQ(fnPackFile("info.txt", "out.pkg"), 0);
  EXPECT_EQ(ReadFileBytes("out.pkg"), test::PackageEntry(Named("A"), "1"));
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "missing"));
  EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), -5);
  EXPECT_FALSE(fs::exists("out.pkg"));
}

// Creating the package truncates the file under its name: when that file is
// the InfoFile or one of the files to pack, under any spelling, packing is
// refused before anything is written, and every input is as it was.
class PackOntoInputTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    WriteFileBytes("a.txt", "first file");
    WriteFileBytes("b.txt", "second file");
    test::SetErrorTextTo("before");
    // Should a refusal be missed, packing a file into itself stops at the
    // full disk instead of filling it.
    platform::InjectWriteFault(1 << 20);
  }
  static std::string Dotted(const char* name) {
    return std::string(".") + platform::kPathSeparator + name;
  }
};

TEST_F(PackOntoInputTest, APackageThatIsTheInfoFileIsRefused) {
  const std::string info = InfoEntry(Named("A"), "a.txt");
  for (const std::string& package : {std::string("info.txt"), Dotted("info.txt")}) {
    SCOPED_TRACE(package);
    WriteFileBytes("info.txt", info);
    EXPECT_EQ(fnPackFile("info.txt", package.c_str()), -6);
    EXPECT_EQ(ErrorText(), "[S4105]:refused : " + package + " is the InfoFile info.txt itself\n");
    EXPECT_EQ(ReadFileBytes("info.txt"), info);
  }
}

TEST_F(PackOntoInputTest, APackageThatAnExistingEntryNamesIsRefused) {
  const HeaderFields f = Named("A");
  HeaderFields two_extra = Named("G");
  two_extra.field7 = "CC0002";
  struct Case {
    const char* what;
    std::string info;
    std::string package;
    std::string entry;  // as the text names it
  };
  const Case cases[] = {
      {"the first entry", InfoEntry(f, "a.txt") + InfoEntry(f, "b.txt"), "a.txt", "a.txt"},
      {"a later entry, another spelling",
       InfoEntry(f, "b.txt") + InfoEntry(f, "b.txt") + InfoEntry(f, Dotted("a.txt")), "a.txt",
       Dotted("a.txt")},
      {"after extra lines",
       InfoEntry(f, "b.txt") + InfoEntry(two_extra, "b.txt", {"x", "y"}) + InfoEntry(f, "a.txt"),
       "a.txt", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes("info.txt", c.info);
    EXPECT_EQ(fnPackFile("info.txt", c.package.c_str()), -6);
    EXPECT_EQ(ErrorText(), "[S4106]:refused : " + c.package + " is listed as " + c.entry +
                               " in its own InfoFile\n");
    EXPECT_EQ(ReadFileBytes("a.txt"), "first file");
    EXPECT_EQ(ReadFileBytes("b.txt"), "second file");
  }
  // An entry after the end line is not read: the package is written.
  WriteFileBytes("info.txt", InfoEntry(f, "b.txt") + "<<EOF>>\r\n" + InfoEntry(f, "a.txt"));
  EXPECT_EQ(fnPackFile("info.txt", "a.txt"), 0);
  EXPECT_EQ(ReadFileBytes("a.txt"), test::PackageEntry(f, "second file"));
}

TEST_F(PackOntoInputTest, APackageThatAnEntryNamesBeforeItExistsIsRefused) {
  const HeaderFields f = Named("A");
  WriteFileBytes("info.txt", InfoEntry(f, "a.txt") + InfoEntry(f, Dotted("out.pkg")));
  EXPECT_EQ(fnPackFile("info.txt", "out.pkg"), -6);
  EXPECT_EQ(ErrorText(), "[S4106]:refused : out.pkg is listed as " + Dotted("out.pkg") +
                             " in its own InfoFile\n");
  EXPECT_FALSE(fs::exists("out.pkg"));
  EXPECT_EQ(ReadFileBytes("a.txt"), "first file");
}

TEST_F(PackOntoInputTest, AHardLinkIsTheSameFile) {
  std::error_code ec;
  fs::create_hard_link("a.txt", "a-link.txt", ec);
  if (ec || fs::hard_link_count("a.txt") != 2) GTEST_SKIP() << "no hard links here";
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "a-link.txt"));
  EXPECT_EQ(fnPackFile("info.txt", "a.txt"), -6);
  EXPECT_EQ(ReadFileBytes("a.txt"), "first file");
}

// A real full device, where the system has one: the write failure comes from
// the kernel rather than from the fault injection.
TEST_F(PackTest, FullDevice) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  WriteFileBytes("a", "1");
  WriteFileBytes("info.txt", InfoEntry(Named("A"), "a"));
  fs::create_symlink("/dev/full", "full.pkg");
  EXPECT_EQ(fnPackFile("info.txt", "full.pkg"), -6);
  EXPECT_EQ(ErrorText(), "[S4003]:write data to a file error : " + ErrnoString(ENOSPC) + "\n");
  // Only the link was removed, never the device.
  EXPECT_FALSE(fs::is_symlink("full.pkg"));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

}  // namespace
}  // namespace plk::test
