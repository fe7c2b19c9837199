#include "package/temp_name.h"

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

namespace pf = platform;

constexpr unsigned long kNumbers = 100000;  // five digits
constexpr int kLetters = 26;

void LockPathOf(std::span<char> lock_path, const char* name) {
  FormatText(lock_path, "%s%s", name, kTempLockSuffix);
}

// Removes what a killed run left under one name of a gzip pair, saying so
// in the log. False when something stays there (a folder, say, or a file
// that may not be removed).
bool RemoveLeftover(const char* name) {
  const pf::PathKind kind = pf::KindOf(name);
  if (kind == pf::PathKind::kAbsent) return true;
  if (kind == pf::PathKind::kOther || pf::RemoveFile(name) != 0) return false;
  SetMessageText<Msg::kTempLeftoverRemoved>(name);
  WriteLog(g_state.MessageText);
  return true;
}

}  // namespace

void TempNameClaim::Release() {
  if (!lock_.Valid()) return;
  // Removed while still locked: whoever opened it meanwhile finds, once it
  // has the lock, that it is no longer the file at the path, and opens anew.
  pf::RemoveFile(lock_path_);
  pf::UnlockFile(lock_.Get());
  lock_.Reset();
  lock_path_[0] = '\0';
}

TempNameResult ClaimTempName(std::span<char> name, const char* templ, TempUse use,
                             TempNameClaim& claim) {
  claim.Release();
  if (name.size() <= kTempNameLength || templ == nullptr || std::strlen(templ) != kTempNameLength ||
      std::strcmp(templ + kTempNameLength - 6, "XXXXXX") != 0) {
    if (!name.empty()) CopyText(name, templ != nullptr ? templ : "");
    return TempNameResult::kBadTemplate;
  }
  const unsigned long first = pf::CurrentThreadId() % kNumbers;
  char candidate[kTempNameLength + 1];
  std::memcpy(candidate, templ, kTempNameLength + 1);
  char* const letter = candidate + kTempNameLength - 6;
  for (unsigned long step = 0; step < kNumbers; ++step) {
    unsigned long number = (first + step) % kNumbers;
    for (std::size_t i = kTempNameLength; i-- > kTempNameLength - 5;) {
      candidate[i] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
    for (int l = 0; l < kLetters; ++l) {
      *letter = static_cast<char>('a' + l);
      char lock_path[sizeof claim.lock_path_];
      LockPathOf(lock_path, candidate);
      const int fd = pf::OpenLocked(
          lock_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenNoFollow);
      if (fd < 0) {
        // A lock file that is there but cannot be had (held, a link, a
        // folder, one that Windows is still removing) only takes its own
        // name; one that cannot be made is the folder's refusal, alike for
        // every name.
        const int e = pf::LastErrno();
        if (e == EAGAIN || pf::NameTaken(lock_path)) continue;
        CopyText(name, templ);
        pf::SetLastErrno(e);
        return TempNameResult::kFolderRefused;
      }
      claim.lock_.Reset(fd);
      CopyText(claim.lock_path_, lock_path);
      bool free = false;
      if (use == TempUse::kPackage) {
        // A package nobody holds may be the only copy of one the server
        // counts as delivered: it stays, and its name with it.
        free = !pf::NameTaken(candidate);
      } else {
        char beside[kTempNameLength + 4];
        FormatText(beside, "%s.gz", candidate);
        free = RemoveLeftover(candidate) && RemoveLeftover(beside);
      }
      if (free) {
        CopyText(name, candidate);
        return TempNameResult::kClaimed;
      }
      claim.Release();
    }
  }
  CopyText(name, templ);
  return TempNameResult::kAllTaken;
}

bool IsJobPackageName(const char* name) {
  if (name == nullptr || std::strlen(name) != kTempNameLength ||
      std::strncmp(name, kJobTempTemplate, 2) != 0 || name[2] < 'a' || name[2] > 'z') {
    return false;
  }
  for (std::size_t i = 3; i < kTempNameLength; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool PackageNameHeld(const char* name) {
  char lock_path[kTempNameLength + sizeof kTempLockSuffix];
  LockPathOf(lock_path, name);
  pf::FileDescriptor lock(pf::OpenFile(
      lock_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenNoFollow | pf::kOpenLockable));
  if (!lock.Valid()) return false;
  if (pf::TryLockFile(lock.Get()) != 0) return pf::LastErrno() == EAGAIN;
  // Not held: let it go at once, the file left for whoever claims the name.
  pf::UnlockFile(lock.Get());
  return false;
}

}  // namespace plk
