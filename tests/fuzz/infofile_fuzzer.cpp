// Packs with an arbitrary InfoFile. Entry paths are kept inside the work
// directory (inputs with a "/" are passed over), where a few small files
// wait to be packed. Inputs of odd length pack into "c", one of those files,
// which the InfoFile may list itself. Besides the sanitizers, checks the
// result, that a failed run leaves no package behind and a successful one
// does, and that no file that packing reads is ever changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_dir.h"
#include "plinkard.h"
#include "state/library_state.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  plk::fuzz::MakeListedFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (plk::fuzz::NamesAPathOutside(data, size)) return 0;
  plk::fuzz::WriteBytes("info", data, size);
  const bool into_listed = size % 2 == 1;
  const char* const package = into_listed ? "c" : "out/pkg";
  plk::g_state.ErrorText[0] = '\0';
  const int r = fnPackFile("info", package);
  if (!(r == 0 || (r <= -5 && r >= -8))) {
    std::fprintf(stderr, "unexpected result %d\n", r);
    std::abort();
  }
  // Refused: the package would have been an input, and is left as it was.
  const bool refused = std::strncmp(plk::g_state.ErrorText, "[S410", 5) == 0 &&
                       (plk::g_state.ErrorText[5] == '5' || plk::g_state.ErrorText[5] == '6');
  if (refused && (!into_listed || r != -6 || !fs::exists("c") || fs::file_size("c") != 0)) {
    std::fprintf(stderr, "result %d: a refusal that changed its input\n", r);
    std::abort();
  }
  if (!refused && fs::exists(package) != (r == 0)) {
    std::fprintf(stderr, "result %d, yet the package %s\n", r,
                 r == 0 ? "is missing" : "was left behind");
    std::abort();
  }
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);
  plk::fuzz::CheckTerminated(plk::g_state.MessageText);
  if (fs::file_size("a") != 5 || fs::file_size("b") != 5000 ||
      (!into_listed && fs::file_size("c") != 0) || !plk::fuzz::HoldsBytes("info", data, size)) {
    std::fprintf(stderr, "packing changed a file it read\n");
    std::abort();
  }
  fs::remove("out/pkg");
  plk::fuzz::WriteBytes("c", nullptr, 0);
  return 0;
}
