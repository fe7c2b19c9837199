/*
 * Points the library at a gzip program and tells that program which fault to play through
 * environment variables its process inherits. These settings belong to the whole process, and the
 * destructor passes null for each instead of restoring earlier values, so two setups must not
 * overlap. The other helpers let a test predict and list temporary-file names in the current
 * directory.
 */
#include "support/gzip_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "package/compressed.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace plk::test {

namespace {
constexpr char kSleepVariable[] = "PLINKARD_TEST_GZIP_SLEEP_MS";
constexpr char kNothingVariable[] = "PLINKARD_TEST_GZIP_NOOP";
}  // namespace

std::string TestGzipPath() {
  char path[4096];
  if (!platform::PathBesideHostProgram(path, PLINKARD_TEST_GZIP_RELATIVE)) return "";
  return std::filesystem::exists(path) ? path : "";
}

GzipSetup::GzipSetup(const std::string& program, Fault fault, int sleep_ms) {
  SetGzipProgramForTest(program.empty() ? nullptr : program.c_str());
  platform::SetInheritedEnvironment(
      kSleepVariable, fault == Fault::kSlow ? std::to_string(sleep_ms).c_str() : nullptr);
  platform::SetInheritedEnvironment(kNothingVariable, fault == Fault::kNothing ? "1" : nullptr);
}

GzipSetup::~GzipSetup() {
  SetGzipProgramForTest(nullptr);
  platform::SetInheritedEnvironment(kSleepVariable, nullptr);
  platform::SetInheritedEnvironment(kNothingVariable, nullptr);
}

std::string TempNameDigits() {
  char d[8];
  // The remainder has at most five digits and is zero-padded: id 1234567 gives 34567, id 42 gives
  // 00042.
  std::snprintf(d, sizeof d, "%05lu", platform::CurrentThreadId() % 100000);
  return d;
}

std::string TempFilesHere() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string n = e.path().filename().string();
    if (n.rfind("QJ", 0) == 0 || n.rfind("ZP", 0) == 0 || n.rfind("UZ", 0) == 0) names.push_back(n);
  }
  // Directory order is unspecified, so sorting makes the joined result comparable.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : " ") + n;
  return all;
}

}  // namespace plk::test
