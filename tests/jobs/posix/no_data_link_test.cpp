// A symbolic link at fnRecvFileForEDI's output path when the server has no
// data: the record is never written through it (its target may be any file
// of the host's user), the link stays, and the log says that no record was
// written instead of saying nothing.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/jobs_test.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

class NoDataLinkTest : public JobsTest {};

TEST_F(NoDataLinkTest, TheRecordIsNotWrittenThroughALinkAndThatIsLogged) {
  FakeServer server(Login() +
                    Conversation{ExpectBytes(GetRequest("ORDERS")), ReplyToken("NODATA")});
  WriteFileBytes("target.txt", "the host's own file");
  ASSERT_EQ(::symlink("target.txt", "out.edi"), 0);

  EXPECT_EQ(fnRecvFileForEDI("user", "secret", "127.0.0.1", server.Port(), "ORDERS", "", "out.edi"),
            2);
  EXPECT_TRUE(fs::is_symlink("out.edi"));
  EXPECT_EQ(ReadFileBytes("target.txt"), "the host's own file");
  EXPECT_FALSE(fs::exists("out.edi.1"));
  EXPECT_EQ(LogEntries(),
            (std::vector<std::string>{Connected(),
                                      "[S2029]:the no-data record cannot be written as "
                                      "out.edi : " +
                                          ErrnoString(ELOOP) + "\n"}));
  EXPECT_EQ(Flags(), "MDCLOG.flg MDCRCV.flg");
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
}

}  // namespace
}  // namespace plk::test
