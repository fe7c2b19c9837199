#include "support/test_dir.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

#include "api/call_gate.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "state/library_state.h"
#include "state/test_seams.h"

namespace plk::test {

void TempDirTest::SetUp() {
  ResetLibraryState();
  old_cwd_ = std::filesystem::current_path();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("plinkard-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
          std::to_string(rd() % 1000000));
  // The random suffix can repeat, so a leftover directory of the same name is removed first.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  ResetLibraryState();
  // Windows refuses to delete a process's current directory.
  std::filesystem::current_path(old_cwd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Through the stream's own copy, which turns a failed read into a failed
  // stream: since GCC 14 the file buffer throws for one, and an iterator
  // over it passes that on (a test polling a file another process writes).
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadFileBytes(const std::string& path) { return ReadFileBytes(path.c_str()); }

std::string ReadFileBytes(const char* path) {
  const int fd = platform::OpenFile(path, platform::kOpenRead);
  if (fd < 0) return {};
  std::string out;
  char buf[16384];
  for (;;) {
    const std::int64_t n = platform::ReadFile(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  platform::CloseFile(fd);
  return out;
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec given, a missing directory yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ResetLibraryState() {
  LibraryState& s = g_state;
  if (s.LogFile > 0) platform::CloseFile(s.LogFile);
  // The connection a test left open; the socket library stays started, as
  // in a host (it is started once per process).
  platform::TlsFree(s.Connection.Tls);
  if (s.Connection.Open) platform::CloseSocket(s.Connection.Socket);
  ResetTestSeams();
  ResetLastCallStatus();
  const int winsock_started = s.WinsockStarted;
  s = LibraryState{};
  s.WinsockStarted = winsock_started;
}

}  // namespace plk::test
