// The flag writers: each file holds exactly its text, and a symbolic link
// planted under a flag's name (or the no-data record's) is never written
// through.
#include "jobs/flags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_dir.h"

namespace plk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;

class FlagsTest : public test::TempDirTest {};

struct Writer {
  const char* file;
  int (*write)();
  std::string text;
};

int WriteNoDataHere() { return WriteNoDataFile("output.dat"); }

const Writer kWriters[] = {
    {kLogonFlagFile, WriteLogonFlag, "<< LOGON TO EDI IS COMPLETED >>"},
    {kSendFlagFile, WriteSendFlag, "<< SEND FROM PC IS COMPLETED >>"},
    {kReceiveFlagFile, WriteReceiveFlag, "<< RECEIV TO PC IS COMPLETED >>"},
    {kUnpackFlagFile, WriteUnpackFlag, "<< UNPACK TO PC IS COMPLETED >>"},
    {"output.dat", WriteNoDataHere, "NO DATA AVAILABLE" + std::string(63, ' ')},
};

TEST_F(FlagsTest, EachWriterReplacesItsFileWithExactlyItsText) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.file);
    EXPECT_EQ(w.write(), 0);
    EXPECT_EQ(ReadFileBytes(w.file), w.text);
    WriteFileBytes(w.file, std::string(500, 'x') + "\n");
    EXPECT_EQ(w.write(), 0);
    EXPECT_EQ(ReadFileBytes(w.file), w.text);
  }
}

TEST_F(FlagsTest, APlantedLinkIsNotWrittenThrough) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.file);
    WriteFileBytes("victim.txt", "keep");
    std::error_code ec;
    fs::create_symlink(fs::absolute("victim.txt"), w.file, ec);
    if (ec || !fs::is_symlink(w.file)) GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(w.write(), -1);
    EXPECT_EQ(ReadFileBytes("victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(w.file));
    fs::remove(w.file);

    // A dangling link would have its target created.
    fs::create_symlink(fs::absolute("created.txt"), w.file);
    EXPECT_EQ(w.write(), -1);
    EXPECT_FALSE(fs::exists("created.txt"));
    fs::remove(w.file);
  }
}

}  // namespace
}  // namespace plk
