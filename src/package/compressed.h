// Compressed packages: the package layout with each entry's data as the
// external gzip program compresses it. The library compresses nothing
// itself; it runs the program on temporary files in the current directory
// and waits for it, at most Timeout::kGzip a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "package/package.h"
#include "package/temp_name.h"

namespace plk {

// The gzip path and the two command lines share one 128-byte area each; a
// path of at most 108 characters leaves room for either command line.
inline constexpr std::size_t kGzipAreaSize = 128;
inline constexpr std::size_t kGzipPathMax = 108;
inline constexpr char kGzipSuffix[] = ".gz";
inline constexpr std::size_t kGzipSuffixLength = 3;

// Why a step of compressing or decompressing failed: the number that the
// failing call set, in the numbering it sets. The file calls set errno; the
// program search and run set the last system error (GetLastError on
// Windows), which is a number of another kind.
struct GzipFailure {
  enum class Numbering { kErrno, kSystem };
  Numbering numbering = Numbering::kErrno;
  int number = 0;
};

// Fills area with the path of the gzip program (platform/process.h says
// where it is looked for). False, area empty, when it does not fit 108
// characters; the last system error then says so.
bool GzipProgramPath(std::span<char, kGzipAreaSize> area);

#if defined(PLINKARD_TEST_SEAMS)
// Test hook: the gzip program every later run uses instead (null: the
// program GzipProgramPath finds again). No exported function reaches it;
// only the test build has it.
void SetGzipProgramForTest(const char* path);
#endif

// Claims a "ZPXXXXXX" pair for claim, copies source to a new file under the
// plain name and runs the gzip program on it, which leaves "<name>.gz" and
// removes the copy. 0 with "<name>.gz" in name (whether that file exists the
// caller finds out when it opens it) and claim holding the pair until the
// caller has removed that file; kNoTempName when every candidate name is
// taken, kTempFolderRefused when the current directory refuses (*why
// holding its errno), both with nothing made; -1 on any other failure, *why
// (when given) telling why, nothing left and nothing claimed.
inline constexpr int kNoTempName = -2;
inline constexpr int kTempFolderRefused = -3;
int CompressToTemp(const char* source, std::span<char, kGzipAreaSize> name, TempNameClaim& claim,
                   GzipFailure* why = nullptr);

// Runs the gzip program on compressed_name (ending in ".gz", a name of a
// pair the caller has claimed, and not open while the program runs), deletes that
// file once the program was tried, and copies the decompressed data to the
// open descriptor target_fd (the caller flushes it), adding the bytes to
// *copied; the decompressed file in the current directory goes whatever
// the outcome. 0; kDecompressWriteFailed when writing to target_fd failed
// (why then holds its errno number, what fitted stays written); or -1 with
// *why (when given) telling why.
inline constexpr int kDecompressWriteFailed = -3;
int DecompressInto(const char* compressed_name, int target_fd, std::int64_t* copied,
                   GzipFailure* why = nullptr);

// fnPackFile with each listed file compressed first: the same results, and
// -6 when a file cannot be compressed. An entry line without a path is
// passed over.
int PackFileCompressed(const char* info_path, const char* package_path);

// fnUnPackFile for a package of compressed entries: the same results, and
// -2 when an entry cannot be decompressed.
int UnPackFileCompressed(const char* package_path, const char* listing_path, const char* target_dir,
                         const char* second_dir, const char* third_dir);

}  // namespace plk
