// The steps of the package benchmark, one per process start so that the
// script can measure each one's time and peak memory the same way as for
// cat and split:
//   package_bench gen <dir> <count> <size> <info> <list> <merge list>
//   package_bench pack <info> <package>
//   package_bench merge <merge list> <output>
//   package_bench unpack <package> <listing> <dir>
//   package_bench verify <list> <listing>
//   package_bench flush <dir>   (the reference's second pass after split:
//                                each file flushed, then the folder)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/package.h"
#include "platform/files.h"
#include "plinkard.h"

namespace {

// A fixed-width field of the header data.
std::string Field(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// Files of pseudo-random bytes without an apostrophe, so no trailer can
// start inside them; the InfoFile that packs them and the plain list of
// their paths (for cat), and the list that merges them.
int Generate(const char* dir, long count, long size, const char* info_path, const char* list_path,
             const char* merge_path) {
  std::FILE* info = std::fopen(info_path, "wb");
  std::FILE* list = std::fopen(list_path, "wb");
  std::FILE* merge = std::fopen(merge_path, "wb");
  if (info == nullptr || list == nullptr || merge == nullptr) return 1;
  std::vector<char> data(static_cast<std::size_t>(size));
  unsigned x = 12345;
  for (long i = 0; i < count; ++i) {
    for (char& c : data) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
      if (c == '\'') c = '"';
    }
    char path[128];
    std::snprintf(path, sizeof path, "%s/f%06ld", dir, i);
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
    std::fclose(f);
    const std::string number = std::to_string(i);
    const std::string header = Field("BENCH SENDER", 39) + Field("BENCH RECEIVER", 39) +
                               Field(std::string("K").append(number), 14) + Field("F4", 4) +
                               Field("F5", 6) + Field(std::string("F").append(number), 20) +
                               Field("CC0000", 6);
    std::fprintf(info, "%s%s\r\n*\r\n", header.c_str(), path);
    std::fprintf(list, "%s\n", path);
    std::fprintf(merge, "%s\r\n*\r\n", path);
  }
  std::fprintf(info, "<<EOF>>\r\n");
  std::fclose(info);
  std::fclose(list);
  std::fclose(merge);
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every source file equals the file that its listing line names.
int Verify(const char* list_path, const char* listing_path) {
  std::ifstream list(list_path);
  std::ifstream listing(listing_path, std::ios::binary);
  std::string source;
  std::string line;
  long files = 0;
  while (std::getline(list, source)) {
    if (!std::getline(listing, line) || line.size() < 129) return 1;
    const std::string written = line.substr(128, line.size() - 129);  // without CR
    if (ReadAll(source) != ReadAll(written)) {
      std::fprintf(stderr, "%s differs from %s\n", written.c_str(), source.c_str());
      return 1;
    }
    ++files;
  }
  std::printf("verified %ld files\n", files);
  return 0;
}

// What split leaves, made as durable as unpacking makes its files: each
// file flushed to the device in a second pass, then the folder's names.
int FlushAll(const char* dir) {
  namespace pf = plk::platform;
  long files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const int fd = pf::OpenFile(e.path().string().c_str(), pf::kOpenRead | pf::kOpenWrite);
    if (fd < 0 || pf::FlushFile(fd) != 0 || pf::CloseFile(fd) != 0) return 1;
    ++files;
  }
  const std::string in_dir = std::string(dir) + pf::kPathSeparator + ".";
  if (pf::FlushFolderOf(in_dir.c_str()) != 0) return 1;
  return files > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 8) {
    return Generate(argv[2], std::atol(argv[3]), std::atol(argv[4]), argv[5], argv[6], argv[7]);
  }
  if (cmd == "merge" && argc == 4) {
    const int r = plk::MergeFiles(argv[2], argv[3]);
    if (r != 0) std::fprintf(stderr, "MergeFiles: %d\n", r);
    return r == 0 ? 0 : 1;
  }
  if (cmd == "pack" && argc == 4) {
    const int r = fnPackFile(argv[2], argv[3]);
    if (r != 0) std::fprintf(stderr, "fnPackFile: %d\n", r);
    return r == 0 ? 0 : 1;
  }
  if (cmd == "unpack" && argc == 5) {
    const int r = fnUnPackFile(argv[2], argv[3], argv[4], nullptr, nullptr);
    if (r != 0) std::fprintf(stderr, "fnUnPackFile: %d\n", r);
    return r == 0 ? 0 : 1;
  }
  if (cmd == "verify" && argc == 4) return Verify(argv[2], argv[3]);
  if (cmd == "flush" && argc == 3) return FlushAll(argv[2]);
  std::fprintf(stderr, "usage: see the comment at the top of package_bench.cpp\n");
  return 2;
}
