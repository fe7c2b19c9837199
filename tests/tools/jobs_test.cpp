// Every transfer and job of plinkard against plinkard-server, both run as
// programs: what arrives in the server's inbox and what comes out of its
// outbox is compared byte for byte with what went in.
#include <string>
#include <vector>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

using CliJobsTest = ToolsTest;

// Three files of the sizes that matter (empty, one whole block, several
// blocks and a part) and the InfoFile that lists them.
struct Sample {
  // The three vectors run in parallel: index i is the same file in each, in the order in which the
  // InfoFile and the merge list name them.
  std::vector<HeaderFields> fields;
  std::vector<std::string> paths;
  std::vector<std::string> data;

  // The uncompressed package expected from packing the sample: one entry after another in list
  // order, with nothing between them.
  std::string Package() const {
    std::string p;
    for (std::size_t i = 0; i < data.size(); ++i) p += PackageEntry(fields[i], data[i]);
    return p;
  }
  // What merging the same files should give: the bare contents, without headers, trailers or
  // separators. The empty file adds nothing.
  std::string Joined() const {
    std::string j;
    for (const std::string& d : data) j += d;
    return j;
  }
};

// Writes the sample files with two lists of them, info.txt for packing and merge.txt for merging,
// and returns what went in, so that tests can work out the expected bytes without reading the disk
// again. Paths are relative, so it must run in the test's current directory.
Sample WriteSample() {
  Sample s;
  // 5555 bytes are five blocks of 1010 and a part of 505.
  const std::size_t sizes[] = {0, 1010, 5555};
  fs::create_directories("docs");
  std::string info;
  std::string merge_list;
  for (int i = 0; i < 3; ++i) {
    HeaderFields f = Named(Numbered("DOC", i), Numbered("KEY0000000000", i));
    std::string d = SeededBytes(sizes[i], 40 + i);
    // Breaks up a trailer start that the generated bytes may contain, so the data cannot be
    // mistaken for the end of its entry. One character is exchanged for another, which keeps the
    // size.
    for (std::size_t at = 0; (at = d.find("'KVT:", at)) != std::string::npos;) d[at + 4] = ';';
    const std::string path = "docs/" + Numbered("doc", i) + ".edi";
    WriteFileBytes(path, d);
    info += InfoEntry(f, path);
    // Each path is followed by a line with an asterisk, the form the merge list takes.
    merge_list += path + "\r\n*\r\n";
    s.fields.push_back(f);
    s.paths.push_back(path);
    s.data.push_back(d);
  }
  WriteFileBytes("info.txt", info + "<<EOF>>\r\n");
  WriteFileBytes("merge.txt", merge_list);
  return s;
}

// Nothing of a job's temporary files is left in the current directory.
bool NoTemporaryFiles() {
  // Looks at names directly in the current directory and goes by their first two letters, so a
  // test must not give its own files such names.
  for (const std::string& name : Names(".")) {
    if (name.starts_with("QJ") || name.starts_with("ZP") || name.starts_with("UZ")) return false;
  }
  return true;
}

// Deletes the contents but keeps the folder itself, which the running server still uses. Tests
// call it between uploads so that OnlyUpload sees just the newest one.
void EmptyFolder(const fs::path& dir) {
  for (const std::string& name : Names(dir)) fs::remove_all(dir / name);
}

TEST_F(CliJobsTest, SendAndRecvMoveFilesOfEverySizeByteForByte) {
  StartServer();
  // The sizes surround the block size of 1010: nothing, a single byte, one short of a block,
  // exactly one, one over, and two blocks and a byte. 300000 bytes make 297 full blocks and a rest
  // of 30.
  const std::size_t sizes[] = {0, 1, 1009, 1010, 1011, 2021, 300000};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // The size doubles as the seed, so the data is the same on each run but is generated afresh
    // for each size.
    const std::string data = SeededBytes(size, static_cast<std::uint32_t>(size));
    WriteFileBytes("up", data);
    const Ran sent = Cli({"send", "up", "--server", server_->Address(), "--log", "a.log"});
    ASSERT_EQ(sent.status, 0) << Said(sent);
    EXPECT_EQ(sent.out, "sent up (" + std::to_string(size) + " bytes)\n");
    EXPECT_EQ(server_->OnlyUpload(), data);
    EmptyFolder(server_->Area("inbox"));

    server_->PutInOutbox("FILE", data);
    const Ran got = Cli({"recv", "FILE", "down", "--server", server_->Address()});
    ASSERT_EQ(got.status, 0) << Said(got);
    EXPECT_EQ(ReadFileBytes("down"), data);
    // Without a terminal there is no progress line, so a successful download leaves stderr empty.
    EXPECT_EQ(got.err, "");

    // Fetched once, it is gone from the outbox.
    const Ran again = Cli({"recv", "FILE", "again", "--server", server_->Address()});
    EXPECT_EQ(again.status, 3) << Said(again);
    EXPECT_EQ(again.err, "plinkard: recv: the server has no data for FILE\n");
    EXPECT_FALSE(fs::exists("again"));
  }
  // The login's outcome goes to the activity log, as the direct jobs do.
  EXPECT_NE(ReadFileBytes("a.log").find(" connect to 127.0.0.1 success\r\n"), std::string::npos);
}

TEST_F(CliJobsTest, TheIniCommandsUseTheServerThatPlinkardIniNames) {
  // The server listens on port 6600 of an address of its own. The ini file gives addresses without
  // a port, so the commands below reach it only if they supply that port themselves.
  StartServer({}, "127.0.0.81:6600");
  WriteFileBytes("plinkard.ini", "[main]\r\nPIA=127.0.0.81\r\nPLA=127.0.0.82\r\n");
  const Sample sample = WriteSample();

  // Neither server nor selector is given. The ini file has two keys and only PIA's address has a
  // listener, so success means that PIA is the default.
  const Ran packed = Cli({"pack-send", "info.txt"});
  ASSERT_EQ(packed.status, 0) << Said(packed);
  EXPECT_EQ(server_->OnlyUpload(), sample.Package());
  EXPECT_TRUE(NoTemporaryFiles());
  EmptyFolder(server_->Area("inbox"));

  // The selector is in lower case while the ini file has PIA: the key is found regardless of case.
  const Ran sent = Cli({"send", "docs/doc2.edi", "--selector", "pia"});
  ASSERT_EQ(sent.status, 0) << Said(sent);
  EXPECT_EQ(server_->OnlyUpload(), sample.data[2]);

  server_->PutInOutbox("MAIL", sample.Package());
  fs::create_directories("in");
  const Ran unpacked = Cli({"recv-unpack", "MAIL", "listing.txt", "--dir", "in"});
  ASSERT_EQ(unpacked.status, 0) << Said(unpacked);
  EXPECT_EQ(unpacked.out,
            "received MAIL and unpacked it into in: 3 files, listed in listing.txt\n");
  std::string listing;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFileBytes(fs::path("in") / Numbered("DOC", i)), sample.data[i]);
    // The paths in the listing begin with the folder as it was given to --dir, so they are
    // relative like it.
    listing += ListingLine(sample.fields[i], "in/" + Numbered("DOC", i));
  }
  EXPECT_EQ(ReadFileBytes("listing.txt"), listing);
  EXPECT_TRUE(NoTemporaryFiles());

  // The first fetch took MAIL out of the outbox, so the same command now ends with the status for
  // no data.
  const Ran none = Cli({"recv-unpack", "MAIL", "listing.txt", "--dir", "in"});
  EXPECT_EQ(none.status, 3) << Said(none);

  // PLA names an address where nothing listens.
  const Ran other_key = Cli({"send", "docs/doc2.edi", "--selector", "PLA"});
  EXPECT_EQ(other_key.status, 8) << Said(other_key);
  EXPECT_NE(other_key.err.find("connect to 127.0.0.82 server error"), std::string::npos);
}

TEST_F(CliJobsTest, SendAllMergesOrPacksCompressed) {
  StartServer();
  const Sample sample = WriteSample();

  const Ran merged = Cli({"send-all", "merge.txt", "--server", server_->Address()});
  ASSERT_EQ(merged.status, 0) << Said(merged);
  EXPECT_EQ(server_->OnlyUpload(), sample.Joined());
  // The two flag files mark the stages of the job: the login, then the completed send.
  EXPECT_EQ(ReadFileBytes("MDCLOG.flg"), "<< LOGON TO EDI IS COMPLETED >>");
  EXPECT_EQ(ReadFileBytes("MDCXMIT.flg"), "<< SEND FROM PC IS COMPLETED >>");
  EXPECT_TRUE(NoTemporaryFiles());
  EmptyFolder(server_->Area("inbox"));

  // The mode goes to the library as it stands: only "SFTP" compresses.
  const Ran lower =
      Cli({"send-all", "merge.txt", "--mode", "sftp", "--server", server_->Address()});
  ASSERT_EQ(lower.status, 0) << Said(lower);
  EXPECT_EQ(server_->OnlyUpload(), sample.Joined());
  EmptyFolder(server_->Area("inbox"));

  // Takes the InfoFile instead of the merge list, because this mode packs the files with their
  // headers rather than joining them.
  const Ran compressed = Cli({"send-all", "--sftp", "info.txt", "--server", server_->Address()});
  ASSERT_EQ(compressed.status, 0) << Said(compressed);
  const std::string package = server_->OnlyUpload();
  ASSERT_FALSE(package.empty());
  // The upload is a package, but not the plain one. The (gzip) mark in the listing below and the
  // round trip through unpack show that the difference is the compression.
  EXPECT_NE(package, sample.Package());
  EXPECT_TRUE(NoTemporaryFiles());
  WriteFileBytes("z.pkg", package);
  const Ran list = Cli({"list", "z.pkg"});
  ASSERT_EQ(list.status, 0) << Said(list);
  EXPECT_NE(list.out.find("(gzip)"), std::string::npos) << list.out;
  fs::create_directories("out");
  // --gzip is given here too, matching how the package was made; the files must come out as they
  // were before compression.
  const Ran unpacked = Cli({"unpack", "--gzip", "z.pkg", "l.txt", "--dir", "out"});
  ASSERT_EQ(unpacked.status, 0) << Said(unpacked);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFileBytes(fs::path("out") / Numbered("DOC", i)), sample.data[i]) << i;
  }
}

TEST_F(CliJobsTest, RecvEdiFetchesWithItsQualifierAndLeavesTheNoDataRecord) {
  StartServer();
  const std::string data = SeededBytes(4321, 9);
  // In the outbox the qualifier is a folder above the name, so the file is found only if the
  // qualifier reaches the server with the request.
  server_->PutInOutbox("Q1/ORDERS", data);
  // Keeps the command the same from run to run; only the qualifier changes.
  const auto args = [&](const std::string& qualifier) {
    return std::vector<std::string>{"recv-edi",         "ORDERS",  "out.edi",
                                    "--qualifier",      qualifier, "--server",
                                    server_->Address(), "--log",   "a.log"};
  };
  const Ran got = Cli(args("Q1"));
  ASSERT_EQ(got.status, 0) << Said(got);
  EXPECT_EQ(ReadFileBytes("out.edi"), data);
  EXPECT_EQ(ReadFileBytes("MDCRCV.flg"), "<< RECEIV TO PC IS COMPLETED >>");
  EXPECT_NE(ReadFileBytes("a.log").find("receive out.edi file : file size = 4321 bytes"),
            std::string::npos);

  const Ran none = Cli(args("Q1"));
  EXPECT_EQ(none.status, 3) << Said(none);
  // The 17 characters of the text and 63 blanks make a record of 80. It replaces the data of the
  // earlier fetch, so old orders cannot be taken for new ones.
  EXPECT_EQ(ReadFileBytes("out.edi"), "NO DATA AVAILABLE" + std::string(63, ' '));

  // The library's qualifier holds 11 characters: a longer one is refused
  // before anything is sent.
  const Ran long_one = Cli(args("123456789012"));
  EXPECT_EQ(long_one.status, 2) << Said(long_one);
  EXPECT_NE(long_one.err.find("at most 11 characters"), std::string::npos);
}

TEST_F(CliJobsTest, RecvSftpUnpacksACompressedPackage) {
  StartServer();
  const Sample sample = WriteSample();
  const Ran packed = Cli({"pack", "--gzip", "info.txt", "z.pkg"});
  ASSERT_EQ(packed.status, 0) << Said(packed);
  // The package is made locally by pack and placed in the outbox as it is, so this test does not
  // depend on an upload.
  server_->PutInOutbox("ZIPPED", ReadFileBytes("z.pkg"));

  fs::create_directories("in");
  const Ran got =
      Cli({"recv-sftp", "ZIPPED", "l.txt", "--dir", "in", "--server", server_->Address()});
  ASSERT_EQ(got.status, 0) << Said(got);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFileBytes(fs::path("in") / Numbered("DOC", i)), sample.data[i]) << i;
  }
  EXPECT_EQ(ReadFileBytes("MDUPCK.flg"), "<< UNPACK TO PC IS COMPLETED >>");
  EXPECT_TRUE(NoTemporaryFiles());

  // Left from the successful run, the flag would make the last check fail; once it is removed, its
  // absence shows that a run without data does not write it.
  fs::remove("MDUPCK.flg");
  const Ran none =
      Cli({"recv-sftp", "ZIPPED", "l.txt", "--dir", "in", "--server", server_->Address()});
  EXPECT_EQ(none.status, 3) << Said(none);
  EXPECT_FALSE(fs::exists("MDUPCK.flg"));
}

}  // namespace
}  // namespace plk::test
