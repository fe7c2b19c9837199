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

#include "package/io.h"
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

// A package written into a pipe: the system cannot copy a file into it, so
// a file larger than the buffer goes through the buffer after all.
TEST_F(PipeInputTest, APackageCanBeWrittenIntoAPipe) {
  ASSERT_EQ(::mkfifo("pkg", 0600), 0);
  const test::HeaderFields f = Named("BIG");
  const std::string big = test::SeededBytes(package::kDataBufferSize + 1000, 9);
  WriteFileBytes("big", big);
  WriteFileBytes("info.txt", InfoEntry(f, "big"));
  std::string received;
  std::thread reader([&] {
    const int fd = ::open("pkg", O_RDONLY);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, n);
    ::close(fd);
  });
  const int r = fnPackFile("info.txt", "pkg");
  // Should packing never have opened it, this lets the reader go.
  const int release = ::open("pkg", O_RDWR | O_NONBLOCK);
  if (release >= 0) ::close(release);
  reader.join();
  ASSERT_EQ(r, 0) << ErrorText();
  EXPECT_TRUE(received == test::PackageEntry(f, big));
}

}  // namespace
}  // namespace plk
