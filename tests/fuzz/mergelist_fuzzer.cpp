// Merges with an arbitrary list. Paths are kept inside the work directory
// (inputs with a "/" are passed over). Besides the sanitizers, checks the
// result, that the output is always left in place and that it never holds
// more than the listed files could give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_dir.h"
#include "package/package.h"
#include "state/library_state.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  plk::fuzz::MakeListedFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (plk::fuzz::NamesAPathOutside(data, size)) return 0;
  plk::fuzz::WriteBytes("list", data, size);
  const int r = plk::MergeFiles("list", "out/merged");
  if (!(r == 0 || (r <= -5 && r >= -8))) {
    std::fprintf(stderr, "unexpected result %d\n", r);
    std::abort();
  }
  if (!fs::exists("out/merged")) {
    std::fprintf(stderr, "result %d and no output\n", r);
    std::abort();
  }
  // At most one item per two lines of the list, each at most 5000 bytes
  // (the list itself, read as an item, is no larger than the input).
  const std::uintmax_t limit = (size / 2 + 1) * (5000 + size);
  if (fs::file_size("out/merged") > limit) {
    std::fprintf(stderr, "output larger than the listed files\n");
    std::abort();
  }
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);
  plk::fuzz::CheckTerminated(plk::g_state.MessageText);
  fs::remove("out/merged");
  return 0;
}
