// A fresh, empty working directory per test: the library writes relative
// names (flags, temporary files) into the current directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace plk::test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_;

 private:
  std::filesystem::path old_cwd_;
};

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
// The same for a narrow path as the library takes one (on Windows in the
// ANSI code page), opened as the library opens it: a std::filesystem::path
// made of such bytes may throw where one is not valid UTF-8.
std::string ReadFileBytes(const std::string& path);
std::string ReadFileBytes(const char* path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> Names(const std::filesystem::path& dir);

// Closes an open activity log and connection, resets every test seam and
// puts the whole library state back to zero (but for the started socket
// library), so each test starts as a freshly loaded library.
void ResetLibraryState();

}  // namespace plk::test
