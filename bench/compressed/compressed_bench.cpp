// The steps of the compressed-package benchmark, one per process start so
// that the script times each the same way as the gzip runs it compares
// them with:
//   compressed_bench pack <info> <package>
//   compressed_bench unpack <package> <listing> <dir>
// Both work in the current directory, where the temporary files go.
#include <cstdio>
#include <string>

#include "package/compressed.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  int r = 1;
  if (cmd == "pack" && argc == 4) {
    r = plk::PackFileCompressed(argv[2], argv[3]);
    if (r != 0) std::fprintf(stderr, "PackFileCompressed: %d\n", r);
  } else if (cmd == "unpack" && argc == 5) {
    r = plk::UnPackFileCompressed(argv[2], argv[3], argv[4], nullptr, nullptr);
    if (r != 0) std::fprintf(stderr, "UnPackFileCompressed: %d\n", r);
  } else {
    std::fprintf(stderr, "usage: compressed_bench pack|unpack ...\n");
    return 2;
  }
  return r == 0 ? 0 : 1;
}
