// The jobs on the server that plinkard.ini names: pack and send, receive
// and unpack, each one whole exchange in one call. They chain the
// operations behind the exports and add no status text of their own beyond the checks of their
// arguments, so after a failure ErrorCode and ErrorText hold what the
// failing step left; the log entries they write name a received package
// kept because it did not unpack, and, before a download, the packages
// that earlier runs left so.
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "net/connection.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/result.h"
#include "transfer/recv_file.h"
#include "transfer/send_file.h"

namespace plk {

int PackSendFile(Connection& c, const char* user_id, const char* password, int address_selector,
                 const char* info_file) {
  char temp[kJobTempNameSize];
  TempNameClaim claim;  // released last, once the package is gone
  if (!ClaimJobTempName<Msg::kPackNoTempName, Msg::kPackTempFolderRefused>(temp, claim))
    return AsInt(Result::kFailed);
  // The name is ours from here on: every way out removes what is under it.
  int result = PackFile(info_file, temp);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = OpenSocket(c, user_id, password, address_selector);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = SendFile(c, temp);
  CloseConnection(c);
  platform::RemoveFile(temp);
  return result;
}

int RecvUnPackFile(Connection& c, const char* user_id, const char* password, int address_selector,
                   const char* request_name, const char* listing_path, const char* target_dir,
                   const char* second_dir, const char* third_dir) {
  // Whatever the job returns, a qualifier of an earlier download must not
  // follow the next plain one.
  g_state.GetQualifier[0] = '\0';
  if (!CheckUnpackJobArguments(request_name, listing_path,
                               GivenDirs(target_dir, second_dir, third_dir))) {
    return AsInt(Result::kFailed);
  }
  char temp[kJobTempNameSize];
  TempNameClaim claim;  // released last, once the package is gone or kept
  if (!ClaimJobTempName<Msg::kRecvNoTempName, Msg::kRecvTempFolderRefused>(temp, claim))
    return AsInt(Result::kFailed);
  LogLeftoverPackages();
  int result = OpenSocket(c, user_id, password, address_selector);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = RecvFile(c, request_name, temp);
  if (result != 0) {
    CloseConnection(c);
    platform::RemoveFile(temp);
    return result;
  }
  result = UnPackFile(temp, listing_path, target_dir, second_dir, third_dir);
  CloseConnection(c);
  if (result != 0) return KeepUnpackedPackage(result, temp);
  platform::RemoveFile(temp);
  return 0;
}

}  // namespace plk
