// What the jobs share: their temporary package name and, for the
// direct-address jobs, how a failed login is reported.
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace plk
