// Names for the temporary files that packing, unpacking and the jobs make in
// the current directory, and the claims that keep them one job's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>

#include "platform/errors.h"
#include "platform/files.h"
#include "status/status.h"

namespace plk {

// Templates: two letters and six 'X'.
inline constexpr char kJobTempTemplate[] = "QJXXXXXX";       // a job's package
inline constexpr char kCompressTempTemplate[] = "ZPXXXXXX";  // a copy to compress
inline constexpr char kUnzipTempTemplate[] = "UZXXXXXX";     // received data to decompress
inline constexpr std::size_t kTempNameLength = 8;
// The file whose lock holds a name: the name with this behind it.
inline constexpr char kTempLockSuffix[] = ".lock";

// What a name is for, which decides what a leftover under it means. A job's
// package ("QJ") may be one the server was told is delivered: a leftover is
// kept and the name passed over. A gzip pair ("ZP", "UZ": the name and the
// name with ".gz", which the program turns into each other) holds copies
// only: a leftover is removed, the log says so, and the name is taken.
enum class TempUse { kPackage, kGzipPair };

enum class TempNameResult {
  kClaimed,
  kAllTaken,       // every name of the template is held or holds a leftover package
  kFolderRefused,  // the current directory cannot be written or is gone; errno says which
  kBadTemplate,
};

// A temporary name that one job holds: the lock on the name's lock file
// ("QJa01234.lock"), which no one deletes or replaces while it is held.
// The lock rests on a file of its own because the files under the name do
// not keep their inode: gzip removes its input and writes its output anew,
// and a download renames its ".part" file over the package's name.
// Releasing removes the lock file, then lets the lock go; the files under
// the name must be gone first, or whoever takes the name next finds them as
// a leftover.
class TempNameClaim {
 public:
  TempNameClaim() = default;
  TempNameClaim(const TempNameClaim&) = delete;
  TempNameClaim& operator=(const TempNameClaim&) = delete;
  ~TempNameClaim() { Release(); }

  bool Held() const { return lock_.Valid(); }
  void Release();

 private:
  friend TempNameResult ClaimTempName(std::span<char>, const char*, TempUse, TempNameClaim&);
  platform::FileDescriptor lock_;
  char lock_path_[kTempNameLength + sizeof kTempLockSuffix] = {};
};

// Claims a name from an eight-character template whose last six characters
// are 'X': the letter and five digits. The digits start as the last five of
// the calling thread's id (the units digit last) and the letter at 'a'; a
// name held by another claim, or one that keeps a leftover package, moves
// on to the next letter, and after 'z' to the next number (modulo 100,000)
// from 'a' again, until every name has been tried. A name is free when its
// lock file can be created, or taken over from a holder that is gone, and
// locked; then, for a gzip pair, both files of the pair are removed when
// a killed run left them (each with a log line), and for a package the
// name is passed over when a file is there.
//
// kClaimed with the name (without suffix) in name (at least 9 bytes) and
// claim holding it; no file is made under the name. Otherwise name holds
// the template and claim holds nothing.
TempNameResult ClaimTempName(std::span<char> name, const char* templ, TempUse use,
                             TempNameClaim& claim);

// Sets ErrorText for a claim that failed with result, the failure's errno
// being e: every name taken names the template (kAllTaken's text); a
// folder that refused says what became of it (kRefused's text).
template <Msg kAllTaken, Msg kRefused>
void SetTempNameFailureText(TempNameResult result, const char* templ, int e) {
  if (result != TempNameResult::kFolderRefused) {
    SetErrorText<kAllTaken>(templ);
    return;
  }
  char why[128];
  platform::ErrnoText(e, why, sizeof why);
  SetErrorText<kRefused>(templ,
                         MessageFormatOf(e == ENOENT || e == ENOTDIR ? Msg::kTempFolderGone
                                                                     : Msg::kTempFolderUnwritable),
                         why);
}

// Whether name is a package name of a job ("QJ", a letter from 'a' to 'z'
// and five digits, nothing more).
bool IsJobPackageName(const char* name);

// Whether the package name's lock is held by a running job. False also
// when the lock file is absent or cannot be opened: a package under a name
// nobody holds is what a killed run left.
bool PackageNameHeld(const char* name);

}  // namespace plk
