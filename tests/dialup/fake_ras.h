// Fixture for the dial-up tests: puts a variant of the fake remote-access
// library where the loader finds it, writes its controls and reads what it
// received (tests/fakes/rasapi32 describes its files).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dialup/dialup.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "support/test_dir.h"

#ifndef PLINKARD_RAS_VARIANTS
#error "the build names the folder of the fake library's variants"
#endif

namespace plk::test {

// The directory the test program started in: ctest starts it in the folder of
// the executable, which is where the Windows loader looks first.
inline const std::filesystem::path& StartDir() {
  static const std::filesystem::path dir = std::filesystem::current_path();
  return dir;
}
inline const bool kStartDirTaken = !StartDir().empty();

inline constexpr bool kBesideExe = PLINKARD_RAS_BESIDE_EXE != 0;

// The platform's connection record, 4-byte packed: 412 bytes on 32-bit
// systems, 416 on 64-bit ones.
inline constexpr std::size_t kConnRecordSize = sizeof(void*) == 4 ? 412 : 416;

inline constexpr char kSentinel[] = "text of an earlier call";

inline std::string VariantName(const char* missing) {
  return missing[0] == '\0' ? std::string("full") : std::string("without-") + missing;
}

class DialUpTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetTimeoutForTest(Timeout::kHangUpTick, 1);
    ASSERT_EQ(fnLogFileDesc("activity.log"), 0);
    PlaceFake();
    std::strcpy(g_state.ErrorText, kSentinel);
  }

  void TearDown() override {
    UnloadRasLibrary();
    if (kBesideExe) PlaceFake();
    TempDirTest::TearDown();
  }

  static std::filesystem::path LoaderPath() {
    return (kBesideExe ? StartDir() : std::filesystem::current_path()) / "Rasapi32.dll";
  }

  // The variant lacking the named function ("" for none); the library under
  // test must not hold the library loaded when it is swapped.
  static void PlaceFake(const char* missing = "") {
    const auto from = StartDir() / PLINKARD_RAS_VARIANTS / VariantName(missing) / "Rasapi32.dll";
    const std::string bytes = ReadFileBytes(from);
    ASSERT_FALSE(bytes.empty()) << from << " (run the tests from their build folder)";
    // Written over in place: the mingw copy_file cannot overwrite.
    WriteFileBytes(LoaderPath(), bytes);
    ASSERT_EQ(ReadFileBytes(LoaderPath()).size(), bytes.size());
  }

  static void RemoveFake() { std::filesystem::remove(LoaderPath()); }

  static void Control(const std::string& lines) { WriteFileBytes("rasfake.ctl", lines + "\n"); }

  static int Dial(const char* entry = "Office", const char* user = "bob",
                  const char* password = "pw", const char* book = "", const char* domain = "CORP") {
    return fnDialUp(entry, user, password, book, domain);
  }

  // The fake's journal, one event per line.
  static std::vector<std::string> Journal() {
    std::vector<std::string> lines;
    const std::string bytes = ReadFileBytes("rasfake.log");
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(bytes.substr(start, nl - start));
    }
    return lines;
  }

  // Journal lines that begin with the given text.
  static std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : Journal()) {
      if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
    }
    return found;
  }

  static std::string LogBytes() { return ReadFileBytes("activity.log"); }

  // The log holds exactly one entry with this message (stored with CR LF).
  static void ExpectOnlyLogEntry(const std::string& message) {
    const std::string bytes = LogBytes();
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(bytes[17], ' ');
    std::string expected;
    for (char c : message) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(bytes.substr(18), expected);
  }

  static bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
  }
  static bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
};

}  // namespace plk::test
