// What the jobs share: their temporary package name and, for the
// direct-address jobs, how a failed login is reported.
#pragma once

#include <cstddef>
#include <span>

#include "package/package.h"
#include "package/temp_name.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {

inline constexpr std::size_t kJobTempNameSize = 128;

// Claims the job's temporary package name from "QJXXXXXX" in the current
// directory for claim, which holds it until the job has removed (or kept)
// the package; nothing is made under the name. False when none can be had;
// ErrorText then says so, with the text kNoName when every name is taken,
// kRefused when the current directory cannot be written or is gone
// (nothing has been made or sent).
template <Msg kNoName, Msg kRefused>
bool ClaimJobTempName(std::span<char, kJobTempNameSize> name, TempNameClaim& claim) {
  const TempNameResult r = ClaimTempName(name, kJobTempTemplate, TempUse::kPackage, claim);
  if (r == TempNameResult::kClaimed) return true;
  SetTempNameFailureText<kNoName, kRefused>(r, kJobTempTemplate, platform::LastErrno());
  return false;
}

// Writes a line to the log for each package in the current directory that
// an earlier run received and left (a "QJ" name whose lock nobody holds):
// its name, its size and how to unpack it, since it may be the only copy
// of a package the server counts as delivered. Nothing is removed.
void LogLeftoverPackages();

// The direct-address jobs report a connection that could not be made as
// -20; a rejected login and failed reads and sends keep their results.
inline int MapConnectResult(int result) {
  return result == AsInt(Result::kFailed) ? AsInt(Result::kConnectFailed) : result;
}

// A copy of the last status text in the activity log.
inline void LogErrorText() { WriteLog(g_state.ErrorText); }

// What a receive-and-unpack job checks before it logs in, so that a package
// is never fetched (and marked delivered by the server) into a place where
// it cannot be unpacked: a request name, a listing whose folder exists and
// may be written (and that is no folder itself), and a folder to unpack
// into that exists and may be written; empty texts count as absent (see
// GivenDirs). True, or false with ErrorText saying which.
bool CheckUnpackJobArguments(const char* request_name, const char* listing_path,
                             const UnpackDirs& dirs);

// A received package that did not unpack: it stays under its temporary
// name, which the log names for whoever unpacks it by hand, and the result
// is never 2, the "no data" of a download, which would tell the host that
// nothing had been delivered: such a failure (ENOENT) gives -1, its text
// kept in ErrorText. Other results stay as they are.
int KeepUnpackedPackage(int result, const char* temp);

}  // namespace plk
