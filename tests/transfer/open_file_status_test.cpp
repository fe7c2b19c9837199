// What an open descriptor says about its file: the same identity as the
// file's name gives, a regular file's size, and no answer without a place
// to put it.
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "support/test_dir.h"

namespace plk::test {
namespace {

namespace pf = platform;

// Opens files in the test's own folder and compares what PathIdentity, DescriptorIdentity and
// StatusOfOpenFile report about them. The first test writes before it asks, so the size has a
// known value; the second passes a null result pointer and checks the return value and errno.
class OpenFileStatusTest : public TempDirTest {};

TEST_F(OpenFileStatusTest, DescriptorNamesTheSameFileAsItsPathWithItsSize) {
  const std::string path = (dir_ / "data.bin").string();
  pf::FileDescriptor fd(
      pf::OpenFile(path.c_str(), pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate));
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(pf::WriteFile(fd.Get(), "0123456789", 10), 10);
  const std::string other = (dir_ / "other.bin").string();
  pf::FileDescriptor other_fd(pf::OpenFile(other.c_str(), pf::kOpenWrite | pf::kOpenCreate));
  ASSERT_TRUE(other_fd.Valid());

  pf::FileIdentity by_path, by_fd, of_other;
  ASSERT_EQ(pf::PathIdentity(path.c_str(), &by_path), 0);
  ASSERT_EQ(pf::DescriptorIdentity(fd.Get(), &by_fd), 0);
  ASSERT_EQ(pf::DescriptorIdentity(other_fd.Get(), &of_other), 0);
  EXPECT_EQ(by_fd, by_path);
  // Without a second file, an identity that came out equal for all files would pass the comparison
  // above.
  EXPECT_FALSE(of_other == by_path);

  pf::OpenFileStatus status;
  ASSERT_EQ(pf::StatusOfOpenFile(fd.Get(), &status), 0);
  EXPECT_EQ(status.identity, by_path);
  EXPECT_TRUE(status.regular_file);
  // The ten bytes went through this descriptor, which is still open, so the size has to count them
  // before any close.
  EXPECT_EQ(status.size, 10);
}

TEST_F(OpenFileStatusTest, NoPlaceForTheAnswerIsInvalid) {
  const std::string path = (dir_ / "data.bin").string();
  pf::FileDescriptor fd(pf::OpenFile(path.c_str(), pf::kOpenWrite | pf::kOpenCreate));
  ASSERT_TRUE(fd.Valid());
  errno = 0;
  EXPECT_EQ(pf::DescriptorIdentity(fd.Get(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // Cleared again so that the EINVAL left by the first call cannot satisfy the check after the
  // second.
  errno = 0;
  EXPECT_EQ(pf::StatusOfOpenFile(fd.Get(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace plk::test
