// The file descriptor owner: whatever it held is closed once it takes
// another descriptor, and a move leaves the source owning nothing.
#include <string>

#include "platform/files.h"
#include "support/test_dir.h"

namespace plk::test {
namespace {

namespace pf = platform;

class FileOwnerTest : public TempDirTest {
 protected:
  int Open(const char* name) {
    return pf::OpenFile((dir_ / name).string().c_str(),
                        pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate);
  }
};

// Descriptor numbers are handed out lowest free first, so a number that
// comes again for a new file was closed.
TEST_F(FileOwnerTest, MoveAssignmentClosesWhatTheTargetHeld) {
  pf::FileDescriptor a(Open("a"));
  pf::FileDescriptor b(Open("b"));
  ASSERT_TRUE(a.Valid() && b.Valid());
  const int a_fd = a.Get();
  const int b_fd = b.Get();
  a = std::move(b);
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(a.Get(), b_fd);
  ASSERT_EQ(pf::WriteFile(a.Get(), "to b", 4), 4);

  pf::FileDescriptor c(Open("c"));
  EXPECT_EQ(c.Get(), a_fd) << "the descriptor a held is still open";
  a.Reset();
  EXPECT_EQ(ReadFileBytes(dir_ / "b"), "to b");
  EXPECT_EQ(ReadFileBytes(dir_ / "a"), "");
}

TEST_F(FileOwnerTest, MoveAssignmentToItselfKeepsTheDescriptor) {
  pf::FileDescriptor a(Open("a"));
  ASSERT_TRUE(a.Valid());
  const int a_fd = a.Get();
  pf::FileDescriptor& same = a;
  a = std::move(same);
  EXPECT_EQ(a.Get(), a_fd);
  EXPECT_EQ(pf::WriteFile(a.Get(), "kept", 4), 4);
  a.Reset();
  EXPECT_EQ(ReadFileBytes(dir_ / "a"), "kept");
}

}  // namespace
}  // namespace plk::test
