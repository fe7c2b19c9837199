#include "jobs/flags.h"

#include <cstring>

#include "platform/files.h"
#include "status/result.h"

namespace plk {
namespace {

constexpr char kLogonFlagText[] = "<< LOGON TO EDI IS COMPLETED >>";
constexpr char kSendFlagText[] = "<< SEND FROM PC IS COMPLETED >>";
constexpr char kReceiveFlagText[] = "<< RECEIV TO PC IS COMPLETED >>";
constexpr char kUnpackFlagText[] = "<< UNPACK TO PC IS COMPLETED >>";
constexpr char kNoDataText[] =
    "NO DATA AVAILABLE                                                               ";
static_assert(sizeof kNoDataText - 1 == 80);

// The texts have no line end, so text mode stores them as they are. A
// symbolic link planted under the name is not written through: the flags
// lie in a directory that others may write to, and the link's target could
// be any file of the host's user.
int WriteFlag(const char* path, const char* text) {
  namespace pf = platform;
  pf::FileDescriptor fd(pf::OpenFile(path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                               pf::kOpenTruncate | pf::kOpenText |
                                               pf::kOpenNoFollow));
  if (!fd.Valid()) return AsInt(Result::kFailed);
  pf::WriteText(fd.Get(), text, std::strlen(text));
  return 0;
}

}  // namespace

int WriteLogonFlag() { return WriteFlag(kLogonFlagFile, kLogonFlagText); }
int WriteSendFlag() { return WriteFlag(kSendFlagFile, kSendFlagText); }
int WriteReceiveFlag() { return WriteFlag(kReceiveFlagFile, kReceiveFlagText); }
int WriteUnpackFlag() { return WriteFlag(kUnpackFlagFile, kUnpackFlagText); }
int WriteNoDataFile(const char* path) { return WriteFlag(path, kNoDataText); }

}  // namespace plk
