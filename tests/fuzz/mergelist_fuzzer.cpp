// Merges with an arbitrary list. Paths are kept inside the work directory
// (inputs with a "/" are passed over). Inputs of odd length merge into "c",
// one of the files that the list may name. Besides the sanitizers, checks
// the result, that the output is always left in place, that it never holds
// more than the listed files could give, and that no listed file changes.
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
  const bool into_listed = size % 2 == 1;
  const char* const output = into_listed ? "c" : "out/merged";
  plk::g_state.ErrorText[0] = '\0';
  const int r = plk::MergeFiles("list", output);
  if (!(r == 0 || (r <= -5 && r >= -8))) {
    std::fprintf(stderr, "unexpected result %d\n", r);
    std::abort();
  }
  if (!fs::exists(output)) {
    std::fprintf(stderr, "result %d and no output\n", r);
    std::abort();
  }
  // At most one item per two lines of the list, each at most 5000 bytes
  // (the list itself, read as an item, is no larger than the input).
  const std::uintmax_t limit = (size / 2 + 1) * (5000 + size);
  if (fs::file_size(output) > limit) {
    std::fprintf(stderr, "output larger than the listed files\n");
    std::abort();
  }
  const bool refused = std::strncmp(plk::g_state.ErrorText, "[S410", 5) == 0 &&
                       (plk::g_state.ErrorText[5] == '5' || plk::g_state.ErrorText[5] == '6');
  if (refused && (!into_listed || r != -6 || fs::file_size("c") != 0)) {
    std::fprintf(stderr, "result %d: a refusal that changed its input\n", r);
    std::abort();
  }
  if (fs::file_size("a") != 5 || fs::file_size("b") != 5000 ||
      (!into_listed && fs::file_size("c") != 0) || !plk::fuzz::HoldsBytes("list", data, size)) {
    std::fprintf(stderr, "merging changed a file it read\n");
    std::abort();
  }
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);
  plk::fuzz::CheckTerminated(plk::g_state.MessageText);
  fs::remove("out/merged");
  plk::fuzz::WriteBytes("c", nullptr, 0);
  return 0;
}
