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

// The job's temporary package name from "QJXXXXXX", in the current
// directory, made as an empty file that the job writes over and removes on
// every way out. False when every candidate is taken; ErrorText then says
// so with the text kNoName (nothing has been made or sent).
template <Msg kNoName>
bool MakeJobTempName(std::span<char, kJobTempNameSize> name) {
  if (MakeTempName(name, kJobTempTemplate)) return true;
  SetErrorText<kNoName>(kJobTempTemplate);
  return false;
}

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
