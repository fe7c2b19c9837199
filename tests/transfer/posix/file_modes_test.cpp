// The permission bits a download leaves, POSIX only: a file that replaces
// another takes its bits and group (a pipeline's next step may read it as
// another user or group), a new file is the owner's alone, and set-id bits
// never pass to a received file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/package_fixtures.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

Conversation ServeFile(const std::string& name, const Bytes& file) {
  Bytes stream;
  for (const Bytes& p : PacketsOf(file)) stream += p;
  return {ExpectBytes(GetRequest(name)), Reply(stream), ExpectBytes(TokenBytes("RCVCPL"))};
}

using DownloadModeTest = TransferTest;

TEST_F(DownloadModeTest, AReplacedFileKeepsItsModeAndGroupANewOneIsTheOwnersAlone) {
  // A group the process is not in, which only root may give.
  const gid_t other_group = ::getegid() + 4321;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    int existing;  // the old file's bits, -1: none there, -2: a link to a 0644 file
    bool other;    // the old file in other_group
    int expected;
  } const cases[] = {
      {"a new file", -1, false, 0600},
      {"over a 0644 file", 0644, false, 0644},
      {"over a 0755 file", 0755, false, 0755},
      {"over a 0600 file", 0600, false, 0600},
      {"over a 0640 file of another group", 0640, true, 0640},
      {"over a set-user-id file", 04755, false, 0755},
      {"over a link to a 0644 file", -2, false, 0600},
  };
  const Bytes data = Pattern(3 * 1010 + 5, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && !root) continue;  // only root may give another group
    fs::remove("out");
    fs::remove("target");
    if (c.existing == -2) {
      WriteFileBytes("target", "old");
      ASSERT_EQ(::chmod("target", 0644), 0);
      fs::create_symlink("target", "out");
    } else if (c.existing >= 0) {
      WriteFileBytes("out", "old");
      if (c.other) {
        ASSERT_EQ(::chown("out", static_cast<uid_t>(-1), other_group), 0);
      }
      ASSERT_EQ(::chmod("out", static_cast<mode_t>(c.existing)), 0);
    }
    FakeServer server(Login() + ServeFile("F", data));
    LogIn(server);
    ASSERT_EQ(fnRecvFile("F", "out"), 0) << g_state.ErrorText;
    FinishAsScripted(server);
    EXPECT_EQ(ReadFileBytes("out"), data);
    struct stat st {};
    ASSERT_EQ(::lstat("out", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.expected)) << std::oct << st.st_mode;
    if (c.other) {
      EXPECT_EQ(st.st_gid, other_group);
    }
    if (c.existing == -2) {
      EXPECT_EQ(ReadFileBytes("target"), "old");
    }
  }
}

}  // namespace
}  // namespace plk::test
