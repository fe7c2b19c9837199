// A named pipe listed for packing or merging: its reads bring less than
// asked long before its end, which comes only when its writer closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "package/package.h"
#include "plinkard.h"
#include "support/package_fixtures.h"
#include "support/wait.h"

namespace plk {
namespace {

using test::ErrorText;
using test::InfoEntry;
using test::Named;
using test::ReadFileBytes;
using test::WriteFileBytes;

class PipeInputTest : public test::PackageTestBase {
 protected:
  void SetUp() override {
    PackageTestBase::SetUp();
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    // A reader that stops early makes the next write fail, not the test end.
    previous_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::signal(SIGPIPE, previous_);
    PackageTestBase::TearDown();
  }

  // Writes the pieces into the pipe once the library opens it, a pause
  // after each, then closes it. Should the library never open it, an open
  // of both ends releases a reader that comes late, with the end at once.
  static std::thread Feed(std::vector<std::string> pieces) {
    return std::thread([pieces = std::move(pieces)] {
      int fd = -1;
      if (!test::WaitFor([&] { return (fd = ::open("pipe", O_WRONLY | O_NONBLOCK)) >= 0; })) {
        fd = ::open("pipe", O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        return;
      }
      for (const std::string& piece : pieces) {
        std::size_t written = 0;
        test::WaitFor([&] {
          const ssize_t n = ::write(fd, piece.data() + written, piece.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          return written == piece.size() || (n < 0 && errno != EAGAIN);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    });
  }

  const std::vector<std::string> pieces_ = {"abc", "defg", test::SeededBytes(200000, 7)};
  const std::string all_ = pieces_[0] + pieces_[1] + pieces_[2];

 private:
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(PipeInputTest, PackingReadsAPipeToItsEnd) {
  const test::HeaderFields f = Named("PIPE");
  WriteFileBytes("info.txt", InfoEntry(f, "pipe"));
  std::thread feeder = Feed(pieces_);
  const int r = fnPackFile("info.txt", "out.pkg");
  feeder.join();
  ASSERT_EQ(r, 0) << ErrorText();
  EXPECT_TRUE(ReadFileBytes("out.pkg") == test::PackageEntry(f, all_));
}

TEST_F(PipeInputTest, MergingReadsAPipeToItsEnd) {
  WriteFileBytes("a", "AAA");
  WriteFileBytes("list.txt", "a\r\n*\r\npipe\r\n*\r\na\r\n*\r\n");
  std::thread feeder = Feed(pieces_);
  const int r = MergeFiles("list.txt", "out.bin");
  feeder.join();
  ASSERT_EQ(r, 0) << ErrorText();
  EXPECT_TRUE(ReadFileBytes("out.bin") == "AAA" + all_ + "AAA");
}

}  // namespace
}  // namespace plk
