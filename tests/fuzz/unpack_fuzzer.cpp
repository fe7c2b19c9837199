// Unpacks arbitrary bytes as a package. Besides the sanitizers, checks that
// the result is one unpacking can give and that every file it created lies
// in the target directory under a name without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_dir.h"
#include "plinkard.h"
#include "state/library_state.h"

namespace fs = std::filesystem;

// Making the three directories once is enough: the target check below clears "t" after each input,
// and a file turning up in "s" or "u" aborts the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plk::fuzz::EnterWorkDir();
  for (const char* d : {"t", "s", "u"}) fs::create_directory(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plk::fuzz::WriteBytes("pkg", data, size);
  const int r = fnUnPackFile("pkg", "listing", "t", "s", "u");
  // Zero down to -4 is the accepted range. A positive result also aborts, even if it is an error
  // number.
  if (r > 0 || r < -4) {
    std::fprintf(stderr, "unexpected result %d\n", r);
    std::abort();
  }
  plk::fuzz::CheckTerminated(plk::g_state.ErrorText);
  plk::fuzz::CheckTerminated(plk::g_state.MessageText);

  // Package and listing are written beside the directories, so these five names are expected;
  // another name means unpacking created a file outside "t".
  static const std::set<std::string> kExpected = {"pkg", "listing", "t", "s", "u"};
  for (const auto& e : fs::directory_iterator(".")) {
    if (kExpected.count(e.path().filename().string()) == 0) {
      std::fprintf(stderr, "file outside the target directory: %s\n", e.path().c_str());
      std::abort();
    }
  }
  for (const char* d : {"s", "u"}) {
    if (!fs::is_empty(d)) {
      std::fprintf(stderr, "file in a directory that is only searched: %s\n", d);
      std::abort();
    }
  }
  for (const auto& e : fs::directory_iterator("t")) {
    // is_regular_file follows links, so a link to a plain file would pass it; is_symlink catches
    // that case.
    if (!e.is_regular_file() || e.is_symlink()) {
      std::fprintf(stderr, "not a plain file: %s\n", e.path().c_str());
      std::abort();
    }
    // As unsigned char, bytes from 0x80 up stay positive and are not mistaken for values below 32.
    for (const unsigned char c : e.path().filename().string()) {
      if (c < 32 || c == 127) {
        std::fprintf(stderr, "control character in a file name: %s\n", e.path().c_str());
        std::abort();
      }
    }
  }
  for (const auto& e : fs::directory_iterator("t")) fs::remove(e.path());
  return 0;
}
