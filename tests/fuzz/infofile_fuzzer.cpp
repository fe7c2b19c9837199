// Packs with an arbitrary InfoFile. Entry paths are kept inside the work
// directory (inputs with a "/" are passed over), where a few small files
// wait to be packed. Besides the sanitizers, checks the result and that a
// failed run leaves no package behind and a successful one does.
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
  const int r = fnPackFile("info", "out/pkg");
  if (!(r == 0 || (r <= -5 && r >= -8))) {
    std::fprintf(stderr, "unexpected result %d\n", r);
    std::abort();
  }
  if (fs::exists("out/pkg") != (r == 0)) {
    std::fprintf(stderr, "result %d, yet the package %s\n", r,
                 r == 0 ? "is missing" : "was left behind");
    std::abort();
  }
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);
  plk::fuzz::CheckTerminated(plk::g_state.MessageText);
  if (fs::file_size("a") != 5 || fs::file_size("b") != 5000 || fs::file_size("c") != 0) {
    std::fprintf(stderr, "packing changed a file it read\n");
    std::abort();
  }
  fs::remove("out/pkg");
  return 0;
}
