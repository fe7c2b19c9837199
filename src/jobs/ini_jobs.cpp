// The jobs on the server that plinkard.ini names: pack and send, receive
// and unpack, each one whole exchange in one call. They chain the exported
// operations and add no status text or log entry of their own, so after a
// failure ErrorCode and ErrorText hold what the failing step left.
#include "jobs/job_steps.h"
#include "platform/files.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "status/result.h"

using namespace plk;

extern "C" {

int PLINKARD_CALL fnPackSendFile(const char* user_id, const char* password, int address_selector,
                                 const char* info_file) {
  char temp[kJobTempNameSize];
  if (!MakeJobTempName<Msg::kPackNoTempName>(temp)) return AsInt(Result::kFailed);
  // The name is made and ours from here on: every way out removes it.
  int result = fnPackFile(info_file, temp);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = fnOpenSocket(user_id, password, address_selector);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = fnSendFile(temp);
  fnCloseSocket();
  platform::RemoveFile(temp);
  return result;
}

int PLINKARD_CALL fnRecvUnPackFile(const char* user_id, const char* password, int address_selector,
                                   const char* request_name, const char* listing_path,
                                   const char* target_dir, const char* second_dir,
                                   const char* third_dir) {
  char temp[kJobTempNameSize];
  if (!MakeJobTempName<Msg::kRecvNoTempName>(temp)) return AsInt(Result::kFailed);
  g_state.GetQualifier[0] = '\0';
  int result = fnOpenSocket(user_id, password, address_selector);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  result = fnRecvFile(request_name, temp);
  if (result != 0) {
    fnCloseSocket();
    platform::RemoveFile(temp);
    return result;
  }
  result = fnUnPackFile(temp, listing_path, target_dir, second_dir, third_dir);
  fnCloseSocket();
  // A package that does not unpack stays under its temporary name, for
  // whoever has to find out why.
  if (result != 0) return result;
  platform::RemoveFile(temp);
  return 0;
}

}  // extern "C"
