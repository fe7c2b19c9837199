// Running the external gzip program on temporary files: compressing a copy
// of a file to pack, decompressing received data onto its target.
#include <cerrno>
#include <cstring>

#include "package/compressed.h"
#include "package/io.h"
#include "package/temp_name.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "state/timeouts.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

// The command lines, exactly as the program has always been started on
// Windows; the argument vectors below say the same for POSIX.
constexpr char kCompressLine[] = "%s -9  -f %s ";
constexpr char kDecompressLine[] = "%s -d -f %s ";

char g_gzip_for_test[kGzipAreaSize];

// Not the packing and unpacking buffer: decompressing happens while
// unpacking still holds the package's bytes in that one.
char g_copy_buffer[256 * 1024];

// Clean-ups on a failure path keep the error that made it fail.
class KeepLastError {
 public:
  KeepLastError() : error_(pf::LastSystemError()), err_no_(errno) {}
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  ~KeepLastError() {
    pf::SetLastSystemError(error_);
    errno = err_no_;
  }

 private:
  int error_;
  int err_no_;
};

pf::RunResult RunGzip(const char* gzip, bool compress, const char* name) {
  // A program path with a blank in it goes in quotes, or the system would
  // run whatever stands under the part before the blank.
  char quoted[kGzipAreaSize + 2];
  if (std::strchr(gzip, ' ') != nullptr) {
    FormatText(quoted, "\"%s\"", gzip);
  } else {
    CopyText(quoted, gzip);
  }
  char line[sizeof quoted + kGzipAreaSize];
  FormatText(line, compress ? kCompressLine : kDecompressLine, quoted, name);
  const char* const argv[] = {gzip, compress ? "-9" : "-d", "-f", name, nullptr};
  return pf::RunProgram({line, argv}, TimeoutMs(Timeout::kGzip));
}

// Copies from into a file created at to, never over an existing one and
// never through a link planted there. 0, or -1 with errno set and nothing
// left at to.
int CopyToNewFile(const char* from, const char* to) {
  pf::FileDescriptor in(pf::OpenFile(from, pf::kOpenRead));
  if (!in.Valid()) return -1;
  pf::FileDescriptor out(pf::OpenFile(to, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                              pf::kOpenExclusive | pf::kOpenNoFollow));
  if (!out.Valid()) return -1;
  std::int64_t copied = 0;
  if (CopyAll(in.Get(), out.Get(), g_copy_buffer, &copied) == CopyStatus::kDone &&
      out.Close() == 0) {
    return 0;
  }
  KeepLastError keep;
  out.Reset();
  pf::RemoveFile(to);
  return -1;
}

}  // namespace

bool GzipProgramPath(std::span<char, kGzipAreaSize> area) {
  if (g_gzip_for_test[0] != '\0') {
    CopyText(area, g_gzip_for_test);
    return true;
  }
  return pf::GzipProgramPath(area.first(kGzipPathMax + 1));
}

void SetGzipProgramForTest(const char* path) {
  CopyText(g_gzip_for_test, path != nullptr ? path : "");
}

int CompressToTemp(const char* source, std::span<char, kGzipAreaSize> name) {
  name[0] = '\0';
  char gzip[kGzipAreaSize];
  if (source == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!GzipProgramPath(gzip)) return -1;
  if (!MakeTempName(name, kCompressTempTemplate, kGzipSuffix)) return kNoTempName;
  if (CopyToNewFile(source, name.data()) != 0) return -1;
  const pf::RunResult run = RunGzip(gzip, true, name.data());
  {
    // The program removes the copy as it compresses it. One still there
    // (the program failed, did nothing, or overran) is ours, and goes.
    KeepLastError keep;
    pf::RemoveFile(name.data());
  }
  if (run != pf::RunResult::kEnded) return -1;
  std::strcat(name.data(), kGzipSuffix);  // 8 + 3 characters in 128 bytes
  return 0;
}

int DecompressTo(const char* compressed_name, const char* target_path) {
  if (compressed_name == nullptr || target_path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t length = std::strlen(compressed_name);
  char plain[kGzipAreaSize];
  if (length <= kGzipSuffixLength || length >= sizeof plain ||
      std::strcmp(compressed_name + length - kGzipSuffixLength, kGzipSuffix) != 0) {
    errno = EINVAL;
    return -1;
  }
  char gzip[kGzipAreaSize];
  const pf::RunResult run =
      GzipProgramPath(gzip) ? RunGzip(gzip, false, compressed_name) : pf::RunResult::kNotStarted;
  {
    KeepLastError keep;
    pf::RemoveFile(compressed_name);
  }
  if (run != pf::RunResult::kEnded) return -1;
  std::memcpy(plain, compressed_name, length - kGzipSuffixLength);
  plain[length - kGzipSuffixLength] = '\0';
  if (CopyToNewFile(plain, target_path) != 0) return -1;
  pf::RemoveFile(plain);
  return 0;
}

}  // namespace plk
