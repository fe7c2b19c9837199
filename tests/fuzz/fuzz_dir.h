// Each fuzzer process works in a fresh directory of its own, removed at
// exit, so that the files the library creates stay inside it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace plk::fuzz {

inline std::filesystem::path& WorkDir() {
  static std::filesystem::path dir;
  return dir;
}

inline void EnterWorkDir() {
  namespace fs = std::filesystem;
  std::string name = (fs::temp_directory_path() / "plinkard-fuzz-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  WorkDir() = name;
  fs::current_path(WorkDir());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(WorkDir(), ec);
  });
}

inline void WriteBytes(const char* path, const unsigned char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// Whether the file at path holds exactly these bytes.
inline bool HoldsBytes(const char* path, const unsigned char* data, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.size() == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
}

// The files that InfoFiles and merge lists may name: a (5 bytes), b (5000)
// and c (empty); outputs go to out/.
inline void MakeListedFiles() {
  const std::string big(5000, 'b');
  WriteBytes("a", reinterpret_cast<const unsigned char*>("alpha"), 5);
  WriteBytes("b", reinterpret_cast<const unsigned char*>(big.data()), big.size());
  WriteBytes("c", nullptr, 0);
  std::filesystem::create_directory("out");
}

// Inputs with a "/" could name any file of the machine (or the output in
// out/): they are passed over, so every path stays in the work directory.
inline bool NamesAPathOutside(const unsigned char* data, std::size_t size) {
  return size > 0 && std::memchr(data, '/', size) != nullptr;
}

// Fails the run when the status text is not terminated inside its buffer.
template <std::size_t N>
void CheckTerminated(const char (&text)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text[i] == '\0') return;
  }
  std::fprintf(stderr, "status text not terminated\n");
  std::abort();
}

}  // namespace plk::fuzz
