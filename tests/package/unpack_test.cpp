// Unpacking: files and listing for valid packages (trailers anywhere relative
// to the reads), every failure with its result and text, unique names, and
// packages that try to put files elsewhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "package/compressed.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/files.h"
#include "plinkard.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class UnpackTest : public test::PackageTestBase {
 protected:
  void SetUp() override {
    PackageTestBase::SetUp();
    fs::create_directories("in");
    fs::create_directories("second");
    fs::create_directories("third");
    test::SetErrorTextTo("before");
  }

  int Unpack(const std::string& package, const char* target = "in", const char* second = nullptr,
             const char* third = nullptr) {
    WriteFileBytes("pkg", package);
    return fnUnPackFile("pkg", "listing.txt", target, second, third);
  }

  std::string Listing() { return ReadFileBytes("listing.txt"); }

  static std::size_t FileCount(const char* dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

TEST_F(UnpackTest, EntriesBecomeFilesAndListingLines) {
  HeaderFields a = Named("INV0001", "KEY-A-00000001");
  a.field7 = "CC0003";  // the listing says CC0000 whatever the header says
  const HeaderFields b = Named("ORDERS.EDI", "KEY-B-00000002");
  const HeaderFields c = Named("EMPTY", "KEY-C-00000003");
  ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
  ASSERT_EQ(Unpack(PackageEntry(a, "first file") + PackageEntry(b, "second\r\nfile") +
                   PackageEntry(c, "")),
            0);
  EXPECT_EQ(ReadFileBytes("in/INV0001"), "first file");
  EXPECT_EQ(ReadFileBytes("in/ORDERS.EDI"), "second\r\nfile");
  EXPECT_TRUE(fs::exists("in/EMPTY"));
  EXPECT_EQ(fs::file_size("in/EMPTY"), 0u);
  EXPECT_EQ(Listing(), ListingLine(a, Joined("in", "INV0001")) +
                           ListingLine(b, Joined("in", "ORDERS.EDI")) +
                           ListingLine(c, Joined("in", "EMPTY")));
  EXPECT_EQ(ErrorText(), "before");
  const std::string log = ReadFileBytes("activity.log");
  EXPECT_NE(log.find(" receive " + Joined("in", "INV0001") + " file : file size = 10 bytes\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" receive " + Joined("in", "EMPTY") + " file : file size = 0 bytes\r\n"),
            std::string::npos)
      << log;
}

TEST_F(UnpackTest, EmptyPackageGivesAnEmptyListing) {
  WriteFileBytes("listing.txt", "old content");
  EXPECT_EQ(Unpack(""), 0);
  EXPECT_EQ(Listing(), "");
  EXPECT_EQ(FileCount("in"), 0u);
}

// Every position of the trailer relative to the reads: data sizes that put
// the trailer before, across and after the end of the first read, a last
// read of 1 to 4 bytes, and small files of 0 to 3 bytes.
TEST_F(UnpackTest, TrailerFoundWhereverTheReadsCutIt) {
  const std::size_t read = package::kDataBufferSize;
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 19, 20, 21, 2 * read - 160, 2 * read + 1000};
  for (std::size_t n = read - 160 - 24; n <= read - 160 + 24; ++n) sizes.push_back(n);
  int i = 0;
  for (std::size_t size : sizes) {
    const std::string data = test::SeededBytes(size, static_cast<std::uint32_t>(size));
    const std::string name = test::Numbered("F", i++);
    const HeaderFields f = Named(name, test::Numbered("KEY", size));
    const HeaderFields next = Named(name + "B", "NEXTKEY");
    // Alone (the package ends with the trailer) and followed by another entry.
    ASSERT_EQ(Unpack(PackageEntry(f, data)), 0) << size;
    EXPECT_EQ(ReadFileBytes(Joined("in", name)), data) << size;
    ASSERT_EQ(Unpack(PackageEntry(f, data) + PackageEntry(next, "tail")), 0) << size;
    EXPECT_EQ(ReadFileBytes(Joined("in", name + ".001")), data) << size;
    EXPECT_EQ(ReadFileBytes(Joined("in", name + "B")), "tail") << size;
  }
}

TEST_F(UnpackTest, ManySmallEntriesInOneRead) {
  std::string package;
  std::string listing;
  for (int i = 0; i < 20; ++i) {
    const HeaderFields f = Named(test::Numbered("E", i), test::Numbered("K", i));
    package += PackageEntry(f, std::string(static_cast<std::size_t>(i), 'a' + i % 26));
    listing += ListingLine(f, Joined("in", test::Numbered("E", i)));
  }
  ASSERT_LT(package.size(), 4096u);  // within the first read whatever its size
  ASSERT_EQ(Unpack(package), 0);
  EXPECT_EQ(Listing(), listing);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ReadFileBytes(Joined("in", test::Numbered("E", i))),
              std::string(static_cast<std::size_t>(i), 'a' + i % 26));
  }
}

TEST_F(UnpackTest, DataHoldingATrailerEndsTheEntryThere) {
  const HeaderFields f = Named("A", "KEY1");
  const HeaderFields g = Named("B", "KEY2");
  // A's data carries A's own trailer and then B's whole entry: two files,
  // and A's real trailer is left where a header should begin.
  const std::string data = "before" + test::Trailer(f.key) + PackageEntry(g, "inner");
  ASSERT_EQ(Unpack(PackageEntry(f, data)), -2);
  EXPECT_EQ(ErrorText(), "[S3005]:data format error\n");
  EXPECT_EQ(ReadFileBytes("in/A"), "before");
  EXPECT_EQ(ReadFileBytes("in/B"), "inner");
}

struct RowCase {
  const char* name;
  std::string package;
  int result;
  std::string text;
};

TEST_F(UnpackTest, FormatFailures) {
  const HeaderFields f = Named("A", "KEY1");
  const std::string entry = PackageEntry(f, "data");
  const RowCase cases[] = {
      {"trailer with another key", test::PackageHeader(f) + "data" + test::Trailer("KEY2"), -2,
       "parse trailer data error"},
      {"trailer without its apostrophe",
       test::PackageHeader(f) + "data" + test::Trailer(f.key).substr(0, 19) + "x", -2,
       "parse trailer data error"},
      {"package ends inside an entry", test::PackageHeader(f) + "data", -2,
       "[S3005]:data format error\n"},
      {"trailer cut short at the end", test::PackageHeader(f) + "data" + "'KVT:KEY1", -2,
       "[S3005]:data format error\n"},
      {"two bytes after the last trailer", entry + "xy", -2, "[S3005]:data format error\n"},
      {"139 bytes after the last trailer", entry + std::string(139, 'x'), -2,
       "[S3005]:data format error\n"},
      {"140 bytes of anything after the last trailer", entry + std::string(140, 'x'), -3,
       "[S3002]:parse header data error\n"},
      {"package of 139 bytes", test::PackageHeader(f).substr(0, 139), -2,
       "[S3005]:data format error\n"},
  };
  for (const RowCase& c : cases) {
    test::SetErrorTextTo("before");
    EXPECT_EQ(Unpack(c.package), c.result) << c.name;
    EXPECT_EQ(ErrorText(), c.text) << c.name;
  }
}

TEST_F(UnpackTest, EveryTestedHeaderByteMatters) {
  const HeaderFields f = Named("A", "KEY1");
  const std::string good = PackageEntry(f, "d");
  for (std::size_t offset : {0, 1, 2, 3, 4, 44, 84, 99, 104, 111, 132, 133, 134, 139}) {
    std::string bad = good;
    bad[offset] = 'Z';
    test::SetErrorTextTo("before");
    EXPECT_EQ(Unpack(bad), -3) << offset;
    EXPECT_EQ(ErrorText(), "[S3002]:parse header data error\n") << offset;
    EXPECT_EQ(Listing(), "") << offset;
  }
  EXPECT_EQ(FileCount("in"), 0u);
  // The other bytes are not looked at.
  std::string odd = good;
  for (std::size_t offset : {5, 43, 45, 100, 103, 110, 135, 138}) odd[offset] = '\'';
  EXPECT_EQ(Unpack(odd), 0);
}

// A failure inside an entry keeps the entries before it in place and
// listed, and what the failed entry got under its temporary name, which the
// listing's last line names after the entry's header data: never a part of
// a file under the entry's own name.
TEST_F(UnpackTest, APartialEntryStaysUnderItsTemporaryNameOnly) {
  const HeaderFields a = Named("A", "KEY1");
  const HeaderFields b = Named("B", "KEY2");
  const std::string data = test::SeededBytes(10000, 7);
  struct Case {
    const char* what;
    std::string package;
    int result;
    std::string text;
    std::string kept;  // what the failed entry's temporary file holds
  };
  const Case cases[] = {
      // The last 19 bytes were kept back to search again for a trailer.
      {"cut inside B", PackageEntry(a, "whole") + test::PackageHeader(b) + data, -2,
       "[S3005]:data format error\n", data.substr(0, data.size() - 19)},
      {"a bad trailer",
       PackageEntry(a, "whole") + test::PackageHeader(b) + data + test::Trailer("OTHER") + "more",
       -2, "parse trailer data error", data},
      {"cut 10 bytes after B's header",
       PackageEntry(a, "whole") + test::PackageHeader(b) + "0123456789", -2,
       "[S3005]:data format error\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("in");
    fs::create_directories("in");
    EXPECT_EQ(Unpack(c.package), c.result);
    EXPECT_EQ(ErrorText(), c.text);
    EXPECT_EQ(ReadFileBytes("in/A"), "whole");
    EXPECT_FALSE(fs::exists("in/B"));
    const std::string kept = test::LastListedPath(Listing());
    EXPECT_TRUE(test::IsEntryTemp(kept, "in")) << kept;
    EXPECT_EQ(Listing(), ListingLine(a, Joined("in", "A")) + ListingLine(b, kept));
    EXPECT_EQ(ReadFileBytes(kept), c.kept);
    EXPECT_EQ(FileCount("in"), 2u);
  }
}

TEST_F(UnpackTest, OpenAndCreateFailures) {
  EXPECT_EQ(fnUnPackFile("missing.pkg", "listing.txt", "in", nullptr, nullptr), 2);
  EXPECT_EQ(ErrorText(), "[S3001]:open missing.pkg file error:" + ErrnoString(ENOENT) + "\n");
  EXPECT_FALSE(fs::exists("listing.txt"));

  WriteFileBytes("pkg", "");
  const std::string listing = Joined("no-such-dir", "listing.txt");
  EXPECT_EQ(fnUnPackFile("pkg", listing.c_str(), "in", nullptr, nullptr), 2);
  EXPECT_EQ(ErrorText(),
            "[S3001]:create " + listing + " infofile error:" + ErrnoString(ENOENT) + "\n");

  EXPECT_EQ(fnUnPackFile(nullptr, "listing.txt", "in", nullptr, nullptr), -1);
  EXPECT_EQ(fnUnPackFile("pkg", nullptr, "in", nullptr, nullptr), -1);
}

TEST_F(UnpackTest, EntryFileThatCannotBeCreated) {
  const HeaderFields f = Named("A", "KEY1");
  const std::string path = Joined("missing-dir", "A");
  EXPECT_EQ(Unpack(PackageEntry(f, "x"), "missing-dir"), -4);
  EXPECT_EQ(ErrorText(), "[S3001]:create " + path + " infofile error:" + ErrnoString(ENOENT));
  EXPECT_EQ(Listing(), ListingLine(f, path));  // the failed one included

  // A name of 20 blanks: only the bare directory path is left.
  HeaderFields blank = Named("");
  EXPECT_EQ(Unpack(PackageEntry(blank, "x")), -4);
  EXPECT_EQ(ErrorText().rfind("[S3001]:create " + Joined("in", "") + " infofile error:", 0), 0u)
      << ErrorText();
  EXPECT_EQ(Listing(), ListingLine(blank, Joined("in", "")));
  EXPECT_EQ(FileCount("in"), 0u);
}

TEST_F(UnpackTest, NoDirectoryAtAllAndPathsTooLong) {
  const HeaderFields f = Named("INV0001", "KEY1");
  EXPECT_EQ(Unpack(PackageEntry(f, "x"), nullptr, nullptr, nullptr), -4);
  EXPECT_EQ(ErrorText(), "[S3001]:create INV0001 infofile error:" + ErrnoString(EINVAL));
  EXPECT_EQ(Listing(), test::HeaderData(f));

  // 104 + 1 + 7 = 112 fits; a 125-character path fits; 126 does not.
  const std::string fits = std::string(125 - 8, 'd');
  fs::create_directories(fits);
  EXPECT_EQ(Unpack(PackageEntry(f, "x"), fits.c_str()), 0) << ErrorText();
  EXPECT_EQ(ReadFileBytes(Joined(fits, "INV0001")), "x");
  // The next one needs the suffix .001: 129 characters.
  EXPECT_EQ(Unpack(PackageEntry(f, "x"), fits.c_str()), -4);
  const std::string cut = Joined(fits, "INV0001.001").substr(0, 125);
  EXPECT_EQ(ErrorText(), "[S3001]:create " + cut + " infofile error:" + ErrnoString(ENAMETOOLONG));

  const std::string too_long = std::string(200, 'e');
  EXPECT_EQ(Unpack(PackageEntry(f, "x"), "in", too_long.c_str()), -4);
  EXPECT_EQ(ErrorText(), "[S3001]:create " + too_long.substr(0, 125) +
                             " infofile error:" + ErrnoString(ENAMETOOLONG));
  EXPECT_EQ(FileCount("in"), 0u);
}

// An empty directory text is what a host's empty string gives: it stands
// for no directory, as null does. Taken as a directory, "" + separator +
// name would be a file in the root of the file system.
TEST_F(UnpackTest, AnEmptyDirectoryIsNoDirectory) {
  const HeaderFields f = Named("PLKEMPTYDIR7", "KEY1");
  const std::string in_root = std::string(1, platform::kPathSeparator) + "PLKEMPTYDIR7";
  struct Case {
    const char* dirs[3];
    int result;
    std::string file;  // where the entry lands
  };
  const Case cases[] = {
      {{"", "", ""}, -4, ""},
      {{"", nullptr, nullptr}, -4, ""},
      {{"", "second", ""}, 0, Joined("second", "PLKEMPTYDIR7")},
      {{"", "second", "third"}, 0, Joined("third", "PLKEMPTYDIR7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Unpack(PackageEntry(f, "x"), c.dirs[0], c.dirs[1], c.dirs[2]), c.result);
    if (c.result != 0) {
      EXPECT_EQ(ErrorText(), "[S3001]:create PLKEMPTYDIR7 infofile error:" + ErrnoString(EINVAL));
    } else {
      EXPECT_EQ(ReadFileBytes(c.file), "x");
      fs::remove(c.file);
    }
    const bool in_root_made = fs::exists(in_root);
    fs::remove(in_root);  // what the fault made, out of the way of other runs
    EXPECT_FALSE(in_root_made);
  }
  // Compressed unpacking takes its directories the same way.
  WriteFileBytes("pkg", PackageEntry(f, "x"));
  EXPECT_EQ(UnPackFileCompressed("pkg", "listing.txt", "", "", ""), -4);
  EXPECT_FALSE(fs::exists(in_root));
  fs::remove(in_root);
}

TEST_F(UnpackTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
  for (const char* name :
       {"..\\evil", "../evil", "sub/evil", "C:evil", "a:b", ".", "..", "\\evil", "/evil"}) {
    const HeaderFields f = Named(name, "KEY1");
    test::SetErrorTextTo("before");
    EXPECT_EQ(Unpack(PackageEntry(test::Named("OK", "K0"), "first") + PackageEntry(f, "x")), -3)
        << name;
    EXPECT_EQ(ErrorText(), "[S3002]:parse header data error\n") << name;
    // The listing ends with the refused entry's header data, no path.
    EXPECT_EQ(Listing(), ListingLine(Named("OK", "K0"), Joined("in", "OK")) + test::HeaderData(f))
        << name;
    fs::remove(Joined("in", "OK"));
  }
  EXPECT_EQ(FileCount("in"), 0u);
  EXPECT_FALSE(fs::exists("evil"));
  EXPECT_EQ(FileCount("."), 5u);  // in, second, third, pkg, listing.txt
}

TEST_F(UnpackTest, NamesThePlatformCannotHoldAreRefused) {
  const bool windows = platform::kPathSeparator == '\\';
  struct Case {
    std::string name;
    bool windows_holds;
    bool posix_holds;
  };
  const Case cases[] = {
      // A line end in a name would break the CR LF listing and let the
      // package write listing lines of its own; no control character passes.
      {"lf\nname", false, false},
      {"cr\rname", false, false},
      {"tab\tname", false, false},
      {"\x01", false, false},
      {"del\x7fname", false, false},
      {"x\x1f", false, false},
      // Reserved device names and wildcards mean something else to Windows;
      // POSIX holds them as plain names.
      {"CON", false, true},
      {"nul.txt", false, true},
      {"COM1", false, true},
      {"LPT9.x", false, true},
      {"CON.", false, true},
      {"a*b", false, true},
      {"a?b", false, true},
      {"a<b", false, true},
      {"a|b", false, true},
      {"a\"b", false, true},
      // Nothing is left of it once Windows drops the final dots.
      {"...", false, true},
      // Plain everywhere.
      {"...a", true, true},
      {".hidden", true, true},
      {"a.b.c", true, true},
      {"a..b", true, true},
      {"high\xe9", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    fs::remove_all("in");
    fs::create_directories("in");
    const int r = Unpack(PackageEntry(Named(c.name, "KEY1"), "x"));
    if (windows ? c.windows_holds : c.posix_holds) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(ReadFileBytes(Joined("in", c.name)), "x");
      EXPECT_EQ(Listing(), ListingLine(Named(c.name, "KEY1"), Joined("in", c.name)));
    } else {
      EXPECT_EQ(r, -3);
      EXPECT_EQ(ErrorText(), "[S3002]:parse header data error\n");
      EXPECT_EQ(Listing(), test::HeaderData(Named(c.name, "KEY1")));
      EXPECT_EQ(FileCount("in"), 0u);
    }
  }
}

// Windows drops a final dot or blank from the name of a file it creates; the
// entry is unpacked under the name the file really gets, and the unique
// name is found for that name. POSIX keeps the name as it is.
TEST_F(UnpackTest, AFinalDotOrBlankIsDroppedWhereTheSystemDropsIt) {
  const bool windows = platform::kPathSeparator == '\\';
  struct Case {
    const char* name;
    const char* windows_file;
  };
  const Case cases[] = {
      {"INV0001.", "INV0001"},
      {"INV0002 .", "INV0002"},
      {"INV0003. . .", "INV0003"},
      {"A.B.", "A.B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderFields f = Named(c.name, "KEY1");
    const std::string file = windows ? c.windows_file : c.name;
    ASSERT_EQ(Unpack(PackageEntry(f, "first")), 0) << ErrorText();
    EXPECT_EQ(ReadFileBytes(Joined("in", file)), "first");
    EXPECT_EQ(Listing(), ListingLine(f, Joined("in", file)));
    // Taken now: the next one gets the suffix after the name as created.
    ASSERT_EQ(Unpack(PackageEntry(f, "second")), 0) << ErrorText();
    EXPECT_EQ(ReadFileBytes(Joined("in", file + ".001")), "second");
    EXPECT_EQ(Listing(), ListingLine(f, Joined("in", file + ".001")));
  }
  EXPECT_EQ(FileCount("in"), 8u);

  // A name taken in a directory that is only searched moves it on as well.
  WriteFileBytes("second/DOT", "s");
  const HeaderFields dot = Named("DOT.", "KEY1");
  ASSERT_EQ(Unpack(PackageEntry(dot, "d"), "in", "second"), 0) << ErrorText();
  const std::string dot_file = windows ? "DOT.001" : "DOT.";
  EXPECT_EQ(ReadFileBytes(Joined("in", dot_file)), "d");
  EXPECT_EQ(Listing(), ListingLine(dot, Joined("in", dot_file)));
  EXPECT_EQ(ReadFileBytes("second/DOT"), "s");
}

TEST_F(UnpackTest, UniqueNamesAcrossTheThreeDirectories) {
  const HeaderFields f = Named("INV0001", "KEY1");
  WriteFileBytes("second/INV0001", "s");
  WriteFileBytes("in/INV0001.001", "t");
  ASSERT_EQ(Unpack(PackageEntry(f, "new"), "in", "second", "third"), 0);
  EXPECT_EQ(ReadFileBytes("in/INV0001.002"), "new");
  EXPECT_EQ(Listing(), ListingLine(f, Joined("in", "INV0001.002")));
  EXPECT_EQ(ReadFileBytes("in/INV0001.001"), "t");

  // A directory of that name counts as taken too; the third directory is
  // searched as well.
  fs::create_directories("third/INV0001.003");
  ASSERT_EQ(Unpack(PackageEntry(f, "newer"), "in", "second", "third"), 0);
  EXPECT_EQ(ReadFileBytes("in/INV0001.004"), "newer");

  // Only the target directory: second and third are not searched.
  ASSERT_EQ(Unpack(PackageEntry(f, "only"), "in"), 0);
  EXPECT_EQ(ReadFileBytes("in/INV0001"), "only");

  // Without a target directory the file goes to the third, else the second.
  ASSERT_EQ(Unpack(PackageEntry(f, "3rd"), nullptr, "second", "third"), 0);
  EXPECT_EQ(ReadFileBytes("third/INV0001.001"), "3rd");
  ASSERT_EQ(Unpack(PackageEntry(f, "2nd"), nullptr, "second", nullptr), 0);
  EXPECT_EQ(ReadFileBytes("second/INV0001.001"), "2nd");

  // Two entries of one name in one package.
  ASSERT_EQ(Unpack(PackageEntry(Named("DUP", "K1"), "1") + PackageEntry(Named("DUP", "K2"), "2")),
            0);
  EXPECT_EQ(ReadFileBytes("in/DUP"), "1");
  EXPECT_EQ(ReadFileBytes("in/DUP.001"), "2");
}

TEST_F(UnpackTest, SuffixesGoPast999) {
  char path[128];
  WriteFileBytes("in/N.999", "");
  int attempt = 999;
  ASSERT_EQ(MakeUniqueName(path, "N", {"in", nullptr, nullptr}, &attempt), 0);
  EXPECT_EQ(std::string(path), Joined("in", "N.1000"));
  EXPECT_EQ(attempt, 1000);
  attempt = 0;
  ASSERT_EQ(MakeUniqueName(path, "N", {"in", nullptr, nullptr}, &attempt), 0);
  EXPECT_EQ(std::string(path), Joined("in", "N"));
}

// A link planted under the entry's name is neither followed nor replaced.
TEST_F(UnpackTest, PlantedSymbolicLinkIsNotFollowed) {
  WriteFileBytes("outside.txt", "keep");
  std::error_code ec;
  fs::create_symlink(fs::absolute("outside.txt"), "in/INV0001", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(fs::absolute("nowhere.txt"), "in/INV0001.001", ec);  // dangling
  ASSERT_EQ(Unpack(PackageEntry(Named("INV0001", "KEY1"), "payload")), 0);
  EXPECT_EQ(ReadFileBytes("outside.txt"), "keep");
  EXPECT_FALSE(fs::exists("nowhere.txt"));
  EXPECT_EQ(ReadFileBytes("in/INV0001.002"), "payload");
  EXPECT_TRUE(fs::is_symlink("in/INV0001"));
}

TEST_F(UnpackTest, AFailedReadKeepsWhatWasWritten) {
  const HeaderFields f = Named("A", "KEY1");
  const std::string data = test::SeededBytes(300000, 3);
  platform::InjectReadFault(static_cast<std::int64_t>(package::kDataBufferSize));
  EXPECT_EQ(Unpack(PackageEntry(f, data)), -1);
  platform::InjectReadFault(-1);
  EXPECT_EQ(ErrorText(),
            "[S3005]:read data from listing.txt file error:" + ErrnoString(EIO) + "\n");
  const std::string kept = test::LastListedPath(Listing());
  EXPECT_TRUE(test::IsEntryTemp(kept, "in")) << kept;
  EXPECT_EQ(Listing(), ListingLine(f, kept));
  EXPECT_EQ(ReadFileBytes(kept), data.substr(0, package::kDataBufferSize - 140 - 19));
  EXPECT_FALSE(fs::exists("in/A"));
}

// A write that fails (a full disk) wherever it falls: no part of an entry
// is left under a name of its own, the listing keeps exactly the lines of
// the files it names, each whole, and a listing that would name none is not
// left behind. The entries' data is written first, the listing once they
// are in place.
TEST_F(UnpackTest, AFailedWriteLeavesOnlyWholeFilesAndTheirLines) {
  const HeaderFields a = Named("A", "KEY1");
  const HeaderFields b = Named("B", "KEY2");
  const std::string b_data = test::SeededBytes(9000, 3);
  const std::string package = PackageEntry(a, "whole") + PackageEntry(b, b_data);
  const std::string a_line = ListingLine(a, Joined("in", "A"));
  const std::string b_line = ListingLine(b, Joined("in", "B"));
  const std::int64_t data = 5 + static_cast<std::int64_t>(b_data.size());
  const std::string listing_error =
      "[S3006]:write data to listing.txt file error:" + ErrnoString(ENOSPC) + "\n";
  const std::string entry_error = "[S3006]:write data to " + Joined("in", ".");
  struct Case {
    const char* what;
    std::int64_t budget;  // bytes written before the disk is full
    std::string text;
    bool prefix_only;
    bool a_stays;
  };
  const Case cases[] = {
      {"A's data", 2, entry_error, true, false},
      {"B's data", 5 + 4000, entry_error, true, false},
      {"A's line", data + 100, listing_error, false, false},
      {"B's line", data + static_cast<std::int64_t>(a_line.size()) + 10, listing_error, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("in");
    fs::create_directories("in");
    WriteFileBytes("listing.txt", "old listing");
    test::SetErrorTextTo("before");
    platform::InjectWriteFault(c.budget);
    const int r = Unpack(package);
    platform::InjectWriteFault(-1);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(test::ErrorTextIs(c.text, c.prefix_only));
    EXPECT_FALSE(fs::exists("in/B"));
    if (c.a_stays) {
      EXPECT_EQ(ReadFileBytes("in/A"), "whole");
      EXPECT_EQ(Listing(), a_line);
      EXPECT_EQ(FileCount("in"), 1u);
    } else {
      EXPECT_EQ(FileCount("in"), 0u);
      EXPECT_FALSE(fs::exists("listing.txt"));
    }
  }
  // With room for everything the same package unpacks whole.
  fs::remove_all("in");
  fs::create_directories("in");
  platform::InjectWriteFault(data + static_cast<std::int64_t>(a_line.size() + b_line.size()));
  EXPECT_EQ(Unpack(package), 0);
  platform::InjectWriteFault(-1);
  EXPECT_EQ(ReadFileBytes("in/B"), b_data);
  EXPECT_EQ(Listing(), a_line + b_line);
}

// A flush that fails loses what the system held of the entry: it is not
// put in place, its data stays under its temporary name, which the
// listing names, and what came after it goes.
TEST_F(UnpackTest, AnEntryWhoseFlushFailsIsNotPutInPlace) {
  const HeaderFields a = Named("A", "KEY1");
  const HeaderFields b = Named("B", "KEY2");
  platform::FailNextFlush(false, EIO);
  EXPECT_EQ(Unpack(PackageEntry(a, "first") + PackageEntry(b, "second")), -1);
  const std::string kept = test::LastListedPath(Listing());
  EXPECT_TRUE(test::IsEntryTemp(kept, "in")) << kept;
  EXPECT_EQ(ErrorText(),
            "[S3006]:write data to " + kept + " file error:" + ErrnoString(EIO) + "\n");
  EXPECT_EQ(Listing(), ListingLine(a, kept));
  EXPECT_EQ(ReadFileBytes(kept), "first");
  EXPECT_EQ(FileCount("in"), 1u);
}

// Runs of empty entries, whose lines gather with no data write between
// them, around entries with data: a listing far longer than the buffer that
// gathers its lines is byte for byte the lines in order.
TEST_F(UnpackTest, AListingLongerThanItsBufferIsByteExact) {
  std::string package;
  std::string listing;
  for (int i = 0; i < 90; ++i) {
    const std::string name = test::Numbered("E", 100 + i);
    const std::string data = i % 30 == 29 ? test::SeededBytes(5000, i) : "";
    const HeaderFields f = Named(name, test::Numbered("K", i));
    package += PackageEntry(f, data);
    listing += ListingLine(f, Joined("in", name));
  }
  ASSERT_EQ(Unpack(package), 0) << ErrorText();
  EXPECT_EQ(Listing(), listing);
  EXPECT_EQ(FileCount("in"), 90u);
  EXPECT_EQ(ReadFileBytes("in/E129"), test::SeededBytes(5000, 29));
  EXPECT_EQ(fs::file_size("in/E130"), 0u);
}

// A full disk that stops the listing while lines of whole (empty) files are
// still gathered: each file whose line did not reach the listing goes, and
// the listing keeps the lines that did, whole, as when each line goes out
// at once.
TEST_F(UnpackTest, AFailedWriteOfGatheredLinesRemovesTheFilesTheyName) {
  constexpr int kEntries = 40;
  std::string package;
  std::string listing;
  for (int i = 0; i < kEntries; ++i) {
    const HeaderFields f = Named(test::Numbered("E", 10 + i), test::Numbered("K", i));
    package += PackageEntry(f, "");
    listing += ListingLine(f, Joined("in", test::Numbered("E", 10 + i)));
  }
  const std::size_t line = listing.size() / kEntries;  // "in/E10": 136 bytes each
  ASSERT_EQ(line * kEntries, listing.size());
  for (const std::size_t budget : {std::size_t{0}, std::size_t{1000}, line * 30, line * 30 + 1,
                                   line * 32 + 40, listing.size() - 1}) {
    SCOPED_TRACE(budget);
    fs::remove_all("in");
    fs::create_directories("in");
    platform::InjectWriteFault(static_cast<std::int64_t>(budget));
    EXPECT_EQ(Unpack(package), -1);
    platform::InjectWriteFault(-1);
    EXPECT_EQ(ErrorText(),
              "[S3006]:write data to listing.txt file error:" + ErrnoString(ENOSPC) + "\n");
    const std::size_t kept = budget / line;
    EXPECT_EQ(FileCount("in"), kept);
    if (kept == 0) {
      EXPECT_FALSE(fs::exists("listing.txt"));
    } else {
      EXPECT_EQ(Listing(), listing.substr(0, kept * line));
      EXPECT_TRUE(fs::exists(Joined("in", test::Numbered("E", 10 + kept - 1))));
      EXPECT_FALSE(fs::exists(Joined("in", test::Numbered("E", 10 + kept))));
    }
  }
}

// The create itself checks the name in the target directory: whatever holds
// the name there, a folder included, moves the file on to the next suffix.
TEST_F(UnpackTest, AFolderInTheTargetDirectoryTakesTheName) {
  fs::create_directories("in/INV0001");
  WriteFileBytes("in/INV0001.001", "kept");
  const HeaderFields f = Named("INV0001", "KEY1");
  ASSERT_EQ(Unpack(PackageEntry(f, "new")), 0) << ErrorText();
  EXPECT_EQ(ReadFileBytes("in/INV0001.002"), "new");
  EXPECT_EQ(ReadFileBytes("in/INV0001.001"), "kept");
  EXPECT_TRUE(fs::is_directory("in/INV0001"));
  EXPECT_EQ(Listing(), ListingLine(f, Joined("in", "INV0001.002")));
}

// The listing is created, and an existing file truncated, after the package
// was opened: a listing path that names the package under any spelling is
// refused before anything is written.
TEST_F(UnpackTest, AListingThatIsThePackageIsRefused) {
  const std::string package = PackageEntry(Named("A", "KEY1"), "data");
  const std::string dot_spelling = std::string(".") + platform::kPathSeparator + "pkg";
  for (const std::string& listing : {std::string("pkg"), dot_spelling}) {
    SCOPED_TRACE(listing);
    WriteFileBytes("pkg", package);
    test::SetErrorTextTo("before");
    EXPECT_EQ(fnUnPackFile("pkg", listing.c_str(), "in", nullptr, nullptr), EINVAL);
    EXPECT_EQ(ErrorText(),
              "[S3102]:refused : the listing " + listing + " is the package pkg itself\n");
    EXPECT_EQ(ReadFileBytes("pkg"), package);
    EXPECT_EQ(FileCount("in"), 0u);
  }
  std::error_code ec;
  fs::create_hard_link("pkg", "linked-pkg", ec);
  if (!ec && fs::hard_link_count("pkg") == 2) {
    EXPECT_EQ(fnUnPackFile("pkg", "linked-pkg", "in", nullptr, nullptr), EINVAL);
    EXPECT_EQ(ReadFileBytes("pkg"), package);
  }
}

// Entry files are only ever created new, so the package itself, lying in
// the target directory under an entry's name, is never written over.
TEST_F(UnpackTest, ThePackageInTheTargetDirectoryIsNeverAnEntrysFile) {
  const HeaderFields f = Named("INV0001", "KEY1");
  const std::string package = PackageEntry(f, "data");
  WriteFileBytes("in/INV0001", package);
  ASSERT_EQ(fnUnPackFile("in/INV0001", "listing.txt", "in", nullptr, nullptr), 0) << ErrorText();
  EXPECT_EQ(ReadFileBytes("in/INV0001"), package);
  EXPECT_EQ(ReadFileBytes("in/INV0001.001"), "data");
}

// An entry takes its name only while the name is free, by whichever way the
// file system has: a file that holds the name meanwhile is never replaced,
// and the entry moves on to the next suffix. The same holds for each way.
TEST_F(UnpackTest, ANameIsTakenWithoutReplacingAnythingWhateverTheWay) {
  for (const int skipped : {0, 1, 2}) {
    SCOPED_TRACE(skipped);
    fs::remove_all("in");
    fs::create_directories("in");
    platform::SkipRenameNoReplaceWays(skipped);
    WriteFileBytes("from", "new");
    WriteFileBytes("to", "old");
    EXPECT_EQ(platform::RenameNoReplace("from", "to"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileBytes("from"), "new");
    EXPECT_EQ(ReadFileBytes("to"), "old");
    EXPECT_EQ(platform::RenameNoReplace("from", "free"), 0);
    EXPECT_FALSE(fs::exists("from"));
    EXPECT_EQ(ReadFileBytes("free"), "new");
    fs::remove("to");
    fs::remove("free");

    const HeaderFields f = Named("INV0001", "KEY1");
    WriteFileBytes("in/INV0001", "kept");
    ASSERT_EQ(Unpack(PackageEntry(f, "first") + PackageEntry(f, "second")), 0) << ErrorText();
    platform::SkipRenameNoReplaceWays(0);
    EXPECT_EQ(ReadFileBytes("in/INV0001"), "kept");
    EXPECT_EQ(ReadFileBytes("in/INV0001.001"), "first");
    EXPECT_EQ(ReadFileBytes("in/INV0001.002"), "second");
    EXPECT_EQ(Listing(), ListingLine(f, Joined("in", "INV0001.001")) +
                             ListingLine(f, Joined("in", "INV0001.002")));
    EXPECT_EQ(FileCount("in"), 3u);
  }
}

}  // namespace
}  // namespace plk::test
