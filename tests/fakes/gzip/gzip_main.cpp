// A gzip-compatible program for the tests, on zlib. It accepts exactly the
// two command lines the library uses:
//   gzip -9 -f NAME      writes NAME.gz (best compression), removes NAME
//   gzip -d -f NAME.gz   writes NAME, removes NAME.gz
// Exit code 0 on success, 1 on any failure (the library does not read it).
//
// Fault controls for tests, through the environment:
//   PLINKARD_TEST_GZIP_SLEEP_MS=N  sleep N milliseconds before working
//   PLINKARD_TEST_GZIP_NOOP=1      end at once without producing anything
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Compress(const std::string& name) {
  std::FILE* in = std::fopen(name.c_str(), "rb");
  if (in == nullptr) return 1;
  const std::string out_name = name + ".gz";
  gzFile out = gzopen(out_name.c_str(), "wb9");
  if (out == nullptr) {
    std::fclose(in);
    return 1;
  }
  char buf[1 << 16];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    std::remove(out_name.c_str());
    return 1;
  }
  std::remove(name.c_str());
  return 0;
}

int Decompress(const std::string& name) {
  if (name.size() < 4 || name.compare(name.size() - 3, 3, ".gz") != 0) return 1;
  const std::string out_name = name.substr(0, name.size() - 3);
  gzFile in = gzopen(name.c_str(), "rb");
  if (in == nullptr) return 1;
  std::FILE* out = std::fopen(out_name.c_str(), "wb");
  if (out == nullptr) {
    gzclose(in);
    return 1;
  }
  char buf[1 << 16];
  int n;
  bool ok = true;
  while ((n = gzread(in, buf, sizeof buf)) > 0) {
    if (std::fwrite(buf, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      ok = false;
      break;
    }
  }
  int err = 0;
  gzerror(in, &err);
  if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) ok = false;
  gzclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::remove(out_name.c_str());
    return 1;
  }
  std::remove(name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* ms = std::getenv("PLINKARD_TEST_GZIP_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
  if (const char* noop = std::getenv("PLINKARD_TEST_GZIP_NOOP"); noop && *noop == '1') return 0;
  if (argc == 4 && std::strcmp(argv[1], "-9") == 0 && std::strcmp(argv[2], "-f") == 0) {
    return Compress(argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "-d") == 0 && std::strcmp(argv[2], "-f") == 0) {
    return Decompress(argv[3]);
  }
  std::fprintf(stderr, "usage: gzip -9 -f NAME | gzip -d -f NAME.gz\n");
  return 1;
}
