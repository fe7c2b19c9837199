// Running the external gzip program on temporary files: compressing a copy
// of a file to pack, decompressing received data onto its target.
#include <cerrno>
#include <cstring>

#include "package/compressed.h"
#include "package/io.h"
#include "package/temp_name.h"
#include "platform/errors.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/process.h"
#include "state/cancel.h"
#include "state/timeouts.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

// The command lines that start the program on Windows, fixed to the byte
// (blanks included); the argument vectors below say the same for POSIX.
constexpr char kCompressLine[] = "%s -9  -f %s ";
constexpr char kDecompressLine[] = "%s -d -f %s ";

// Not the packing and unpacking buffer: decompressing happens while
// unpacking still holds the package's bytes in that one.
char g_copy_buffer[256 * 1024];

// Each failure is taken from its call at once, so that no clean-up after it
// can change the number.
int Fail(GzipFailure* why, GzipFailure::Numbering numbering, int number) {
  if (why != nullptr) *why = {numbering, number};
  return -1;
}
int FailedFileCall(GzipFailure* why) {
  return Fail(why, GzipFailure::Numbering::kErrno, pf::LastErrno());
}
int FailedProgram(GzipFailure* why) {
  return Fail(why, GzipFailure::Numbering::kSystem, pf::LastSystemError());
}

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
  // A host's stop ends the program: its clean-up is that of a failed run.
  return pf::RunProgram({line, argv}, TimeoutMs(Timeout::kGzip), CancelTaken);
}

// What a copy is: a file that must outlast a power cut (an unpacked entry),
// or a scratch copy for the program to compress.
enum class CopyTarget { kKept, kScratch };

// Copies from into a file created new at to, never over an existing one nor
// through a link planted there; a kept copy is flushed to the device before
// it counts as made. 0, or -1 with *why set and nothing left at to.
int CopyToFile(const char* from, const char* to, CopyTarget target, GzipFailure* why) {
  pf::FileDescriptor in(pf::OpenFile(from, pf::kOpenRead));
  if (!in.Valid()) {
    return FailedFileCall(why);
  }
  const unsigned create = pf::kOpenCreate | pf::kOpenExclusive;
  pf::FileDescriptor out(
      pf::OpenFile(to, pf::kOpenRead | pf::kOpenWrite | pf::kOpenNoFollow | create));
  if (!out.Valid()) return FailedFileCall(why);
  std::int64_t copied = 0;
  if (CopyAll(in.Get(), out.Get(), g_copy_buffer, &copied) == CopyStatus::kDone &&
      (target == CopyTarget::kScratch || pf::FlushFile(out.Get()) == 0) && out.Close() == 0) {
    return 0;
  }
  const int r = FailedFileCall(why);
  out.Reset();
  pf::RemoveFile(to);
  return r;
}

}  // namespace

bool GzipProgramPath(std::span<char, kGzipAreaSize> area) {
  if (const char* for_test = seam::GzipProgram()) {
    CopyText(area, for_test);
    return true;
  }
  return pf::GzipProgramPath(area.first(kGzipPathMax + 1));
}

int CompressToTemp(const char* source, std::span<char, kGzipAreaSize> name, TempNameClaim& claim,
                   GzipFailure* why) {
  name[0] = '\0';
  char gzip[kGzipAreaSize];
  if (source == nullptr) return Fail(why, GzipFailure::Numbering::kErrno, EINVAL);
  if (!GzipProgramPath(gzip)) return FailedProgram(why);
  switch (ClaimTempName(name, kCompressTempTemplate, TempUse::kGzipPair, claim)) {
    case TempNameResult::kClaimed:
      break;
    case TempNameResult::kFolderRefused:
      Fail(why, GzipFailure::Numbering::kErrno, pf::LastErrno());
      return kTempFolderRefused;
    default:
      return kNoTempName;
  }
  // The claim keeps both names of the pair: the copy is made new under
  // one, and nothing of ours is open on either while the program runs.
  if (CopyToFile(source, name.data(), CopyTarget::kScratch, why) != 0) {
    claim.Release();
    return -1;
  }
  const pf::RunResult run = RunGzip(gzip, true, name.data());
  const int r = run == pf::RunResult::kEnded ? 0 : FailedProgram(why);
  // The program removes the copy as it compresses it. One still there (the
  // program failed, did nothing, or overran) is ours, and goes.
  pf::RemoveFile(name.data());
  std::strcat(name.data(), kGzipSuffix);  // 8 + 3 characters in 128 bytes
  if (r != 0) {
    pf::RemoveFile(name.data());
    name[0] = '\0';
    claim.Release();
    return r;
  }
  return 0;
}

int DecompressInto(const char* compressed_name, int target_fd, std::int64_t* copied,
                   GzipFailure* why) {
  if (compressed_name == nullptr || copied == nullptr) {
    return Fail(why, GzipFailure::Numbering::kErrno, EINVAL);
  }
  const std::size_t length = std::strlen(compressed_name);
  char plain[kGzipAreaSize];
  if (length <= kGzipSuffixLength || length >= sizeof plain ||
      std::strcmp(compressed_name + length - kGzipSuffixLength, kGzipSuffix) != 0) {
    return Fail(why, GzipFailure::Numbering::kErrno, EINVAL);
  }
  char gzip[kGzipAreaSize];
  const pf::RunResult run =
      GzipProgramPath(gzip) ? RunGzip(gzip, false, compressed_name) : pf::RunResult::kNotStarted;
  const int r = run == pf::RunResult::kEnded ? 0 : FailedProgram(why);
  pf::RemoveFile(compressed_name);
  if (r != 0) return r;
  std::memcpy(plain, compressed_name, length - kGzipSuffixLength);
  plain[length - kGzipSuffixLength] = '\0';
  pf::FileDescriptor in(pf::OpenFile(plain, pf::kOpenRead));
  if (!in.Valid()) return FailedFileCall(why);
  const CopyStatus copy = CopyAll(in.Get(), target_fd, g_copy_buffer, copied);
  const int result = copy == CopyStatus::kDone          ? 0
                     : copy == CopyStatus::kWriteFailed ? kDecompressWriteFailed
                                                        : -1;
  if (result != 0) FailedFileCall(why);
  in.Reset();
  pf::RemoveFile(plain);
  return result;
}

}  // namespace plk
