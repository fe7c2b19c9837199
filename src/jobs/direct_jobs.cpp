// The jobs on a server that the caller names by address and port. Unlike
// the ini jobs they copy the status text of each step into the activity log
// and leave completion flag files in the current directory.
#include <cstdint>
#include <cstring>

#include "jobs/flags.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "net/connection.h"
#include "package/compressed.h"
#include "package/package.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"
#include "transfer/recv_file.h"
#include "transfer/send_file.h"

namespace plk {
namespace {

// Exactly these four letters select compressed packing; anything else,
// lower case or with a blank behind included, merging.
constexpr char kCompressedMode[] = "SFTP";

// Connects and logs in, logging the outcome either way. 0, or the job's
// result for the failure.
int Connect(Connection& c, const char* user_id, const char* password, const char* server,
            int port) {
  const int result =
      ConnectAndLogin(c, user_id, password, server, static_cast<std::uint16_t>(port & 0xFFFF));
  LogErrorText();
  return MapConnectResult(result);
}

// A download that did not bring a file. RecvFile left the output path as
// it was (or, when only the confirmation could not be sent, whole); "no
// data" is flagged and, for fnRecvFileForEDI, recorded at the output path,
// as that call's answer. Any other failure is logged with the download's
// own text. A job's temporary package goes in any case. Closes the
// connection; returns result.
int EndFailedDownload(Connection& c, int result, const char* path, bool temporary) {
  if (temporary) platform::RemoveFile(path);
  if (result == 2) {
    if (!temporary) WriteNoDataFile(path);
    WriteReceiveFlag();
  } else {
    LogErrorText();
  }
  CloseConnection(c);
  return result;
}

}  // namespace

int PackSendFileForAll(Connection& c, const char* user_id, const char* password, const char* server,
                       int port, const char* mode, const char* list_path) {
  if (mode == nullptr) {
    SetErrorText<Msg::kJobNoArgument>("transfer mode");
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  char temp[kJobTempNameSize];
  TempNameClaim claim;  // released last, once the package is gone
  if (!ClaimJobTempName<Msg::kPackNoTempName, Msg::kPackTempFolderRefused>(temp, claim)) {
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  int result = std::strcmp(mode, kCompressedMode) == 0 ? PackFileCompressed(list_path, temp)
                                                       : MergeFiles(list_path, temp);
  if (result != 0) {
    // The name is the job's own, so nobody else would ever remove what a
    // failed merge left under it, and every such leftover would take one of
    // the 26 names until no job could run at all.
    LogErrorText();
    platform::RemoveFile(temp);
    return result;
  }
  result = Connect(c, user_id, password, server, port);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  WriteLogonFlag();
  result = SendFile(c, temp);
  if (result == 0) {
    WriteSendFlag();
  } else {
    // Every failure of the upload leaves a text of its own for the log.
    LogErrorText();
  }
  CloseConnection(c);
  platform::RemoveFile(temp);
  return result;
}

int RecvFileForEDI(Connection& c, const char* user_id, const char* password, const char* server,
                   int port, const char* request_name, const char* qualifier,
                   const char* output_path) {
  if (qualifier == nullptr) {
    SetErrorText<Msg::kJobNoArgument>("qualifier");
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  // A cut qualifier would fetch other data than asked for: refused before
  // anything is sent.
  if (std::strlen(qualifier) >= sizeof g_state.GetQualifier) {
    SetErrorText<Msg::kQualifierTooLong>(static_cast<int>(sizeof g_state.GetQualifier - 1),
                                         qualifier);
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  int result = Connect(c, user_id, password, server, port);
  if (result != 0) return result;
  WriteLogonFlag();
  CopyText(g_state.GetQualifier, qualifier);
  result = RecvFile(c, request_name, output_path);
  if (result != 0) return EndFailedDownload(c, result, output_path, false);
  CloseConnection(c);
  std::int64_t size = 0;
  GetFileSize(output_path, &size);
  SetMessageText<Msg::kUnpackFileSize>(output_path, static_cast<long long>(size));
  WriteLog(g_state.MessageText);
  WriteReceiveFlag();
  return 0;
}

int RecvUnpackFileForSFTP(Connection& c, const char* user_id, const char* password,
                          const char* server, int port, const char* request_name,
                          const char* listing_path, const char* target_dir) {
  // Whatever the job returns, a qualifier of an earlier download must not
  // follow the next plain one.
  g_state.GetQualifier[0] = '\0';
  if (!CheckUnpackJobArguments(request_name, listing_path,
                               GivenDirs(target_dir, nullptr, nullptr))) {
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  char temp[kJobTempNameSize];
  TempNameClaim claim;  // released last, once the package is gone or kept
  if (!ClaimJobTempName<Msg::kRecvNoTempName, Msg::kRecvTempFolderRefused>(temp, claim)) {
    LogErrorText();
    return AsInt(Result::kFailed);
  }
  LogLeftoverPackages();
  int result = Connect(c, user_id, password, server, port);
  if (result != 0) {
    platform::RemoveFile(temp);
    return result;
  }
  WriteLogonFlag();
  result = RecvFile(c, request_name, temp);
  if (result != 0) return EndFailedDownload(c, result, temp, true);
  CloseConnection(c);
  WriteReceiveFlag();
  std::int64_t size = 0;
  GetFileSize(temp, &size);
  SetMessageText<Msg::kReceiveDataSize>(static_cast<long long>(size));
  WriteLog(g_state.MessageText);
  result = UnPackFileCompressed(temp, listing_path, target_dir, nullptr, nullptr);
  if (result != 0) {
    LogErrorText();
    return KeepUnpackedPackage(result, temp);
  }
  WriteUnpackFlag();
  platform::RemoveFile(temp);
  return 0;
}

}  // namespace plk
