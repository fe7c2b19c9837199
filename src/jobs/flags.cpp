#include "jobs/flags.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

constexpr char kLogonFlagText[] = "<< LOGON TO EDI IS COMPLETED >>";
constexpr char kSendFlagText[] = "<< SEND FROM PC IS COMPLETED >>";
constexpr char kReceiveFlagText[] = "<< RECEIV TO PC IS COMPLETED >>";
constexpr char kUnpackFlagText[] = "<< UNPACK TO PC IS COMPLETED >>";
constexpr char kNoDataText[] =
    "NO DATA AVAILABLE                                                               ";
static_assert(sizeof kNoDataText - 1 == 80);

// Logs that path could not be written: row id names it, the system's text
// for errno_value follows. The log only: ErrorText stays the job's.
template <Msg id>
void LogWriteFailure(const char* path, int errno_value) {
  char why[128];
  platform::ErrnoText(errno_value, why, sizeof why);
  SetMessageText<id>(path, why);
  WriteLog(g_state.MessageText);
}

// The texts have no line end, so text mode stores them as they are. A
// symbolic link planted under the name is not written through: the flags
// lie in a directory that others may write to, and the link's target could
// be any file of the host's user. A file that cannot be written is logged
// with row kFailure: a host waiting for it would otherwise wait for ever.
template <Msg kFailure>
int WriteFlag(const char* path, const char* text) {
  namespace pf = platform;
  pf::FileDescriptor fd(pf::OpenFile(path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                               pf::kOpenTruncate | pf::kOpenText |
                                               pf::kOpenNoFollow));
  if (!fd.Valid()) {
    LogWriteFailure<kFailure>(path, pf::LastErrno());
    return AsInt(Result::kFailed);
  }
  const std::size_t length = std::strlen(text);
  if (pf::WriteText(fd.Get(), text, length) != static_cast<std::int64_t>(length)) {
    LogWriteFailure<kFailure>(path, pf::LastErrno());
  } else if (fd.Close() != 0) {
    LogWriteFailure<kFailure>(path, pf::LastErrno());
  }
  return 0;
}

// Whether the file at path is exactly the no-data record, which a rerun
// may write over: it holds nothing that was delivered.
bool HoldsNoDataRecord(const char* path) {
  namespace pf = platform;
  pf::FileDescriptor fd(pf::OpenFile(path, pf::kOpenRead));
  if (!fd.Valid()) return false;
  char held[sizeof kNoDataText];
  std::size_t got = 0;
  while (got < sizeof held) {
    const std::int64_t n = pf::ReadFile(fd.Get(), held + got, sizeof held - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof kNoDataText - 1 && std::memcmp(held, kNoDataText, got) == 0;
}

// A search that finds this many names beside the file taken gives up.
constexpr int kLastAsideSuffix = 99999;

// Moves the file at path to the first free name of path.1, path.2, ...,
// never over another entry, and logs the name it now has. False, logged,
// when it stays where it is.
bool MoveAside(const char* path) {
  namespace pf = platform;
  int e = EEXIST;
  for (int k = 1; k <= kLastAsideSuffix && e == EEXIST; ++k) {
    char aside[pf::kMaxPathLength + 1];
    const int wanted = std::snprintf(nullptr, 0, "%s.%d", path, k);
    if (wanted < 0 || static_cast<std::size_t>(wanted) >= sizeof aside) {
      e = ENAMETOOLONG;
      break;
    }
    FormatText(aside, "%s.%d", path, k);
    if (pf::RenameNoReplace(path, aside) == 0) {
      SetMessageText<Msg::kNoDataMovedAside>(path, static_cast<const char*>(aside));
      WriteLog(g_state.MessageText);
      return true;
    }
    e = pf::LastErrno();
  }
  LogWriteFailure<Msg::kNoDataNotMovedAside>(path, e);
  return false;
}

}  // namespace

int WriteLogonFlag() { return WriteFlag<Msg::kFlagWriteFailed>(kLogonFlagFile, kLogonFlagText); }
int WriteSendFlag() { return WriteFlag<Msg::kFlagWriteFailed>(kSendFlagFile, kSendFlagText); }
int WriteReceiveFlag() {
  return WriteFlag<Msg::kFlagWriteFailed>(kReceiveFlagFile, kReceiveFlagText);
}
int WriteUnpackFlag() { return WriteFlag<Msg::kFlagWriteFailed>(kUnpackFlagFile, kUnpackFlagText); }

int WriteNoDataFile(const char* path) {
  // A file there may be a document delivered before (a job run again after
  // a crash): it is the only copy, so it is moved, never written over.
  if (platform::KindOf(path) == platform::PathKind::kRegularFile && !HoldsNoDataRecord(path) &&
      !MoveAside(path)) {
    return AsInt(Result::kFailed);
  }
  return WriteFlag<Msg::kNoDataWriteFailed>(path, kNoDataText);
}

}  // namespace plk
