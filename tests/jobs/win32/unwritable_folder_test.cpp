// A folder that exists and refuses new files, on Windows, where neither its
// read-only attribute nor a look at its attributes tells: under wine, the
// host's sysfs (Z:\sys\kernel), which refuses every new file even to root.
// Skipped where there is no such folder.
#include "jobs/unwritable_folder.h"

#include <cerrno>
#include <filesystem>

namespace plk::test {
namespace {

class UnwritableFolderTest : public JobsTest {};

TEST_F(UnwritableFolderTest, AFolderThatRefusesNewFilesIsRefusedBeforeTheLogin) {
  const char kFolder[] = "Z:\\sys\\kernel";
  if (!std::filesystem::is_directory(kFolder)) GTEST_SKIP() << "no " << kFolder;
  ExpectUnwritableFolderRefused(kFolder, ErrnoString(EACCES));
}

}  // namespace
}  // namespace plk::test
