// A folder on a read-only file system exists and takes no new files: a
// read-only tmpfs mounted in a mount namespace of the test's own (as root;
// skipped otherwise).
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

#include "jobs/unwritable_folder.h"

namespace plk::test {
namespace {

class ReadOnlyFolderTest : public JobsTest {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2((dir_ / "ro").c_str(), MNT_DETACH);
    JobsTest::TearDown();
  }

  // Mounts a read-only file system at ro; false when the test may not.
  bool MountReadOnly() {
    std::filesystem::create_directories("ro");
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    mounted_ = ::mount("plinkard-ro", "ro", "tmpfs", MS_RDONLY, nullptr) == 0;
    return mounted_;
  }

  bool mounted_ = false;
};

TEST_F(ReadOnlyFolderTest, AFolderOnAReadOnlyFileSystemIsUnwritableNotMissing) {
  if (!MountReadOnly()) GTEST_SKIP() << "no mount namespace of our own: " << ErrnoString(errno);
  ExpectUnwritableFolderRefused("ro", ErrnoString(EROFS));
}

}  // namespace
}  // namespace plk::test
