// plinkard-smoke: the smallest real host. Opens an activity log through the
// exported entry point, records one entry and prints the log back, so a fresh
// build can be checked end to end without a server.
#include <cstdio>

#include "plinkard.h"
#include "status/log.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "plinkard-smoke.log";
  if (fnLogFileDesc(path) != 0) {
    std::fprintf(stderr, "plinkard-smoke: cannot open log %s\n", path);
    return 1;
  }
  plk::WriteLog("plinkard-smoke: library loaded, log open\n");
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return 1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, stdout);
  std::fclose(in);
  return 0;
}
