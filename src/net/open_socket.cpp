// fnOpenSocket: the server's address from plinkard.ini, then connect and log
// in on the fixed port.
#include "net/connection.h"
#include "net/tls_settings.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "state/library_state.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {
namespace {

// The ini key for each address selector, 1 to 4.
constexpr const char* kSelectorKeys[] = {"PIA", "PLA", "TIA", "TLA"};

}  // namespace

int OpenSocket(Connection& c, const char* user_id, const char* password, int address_selector) {
  g_state.ErrorCode = 0;
  if (user_id == nullptr || password == nullptr) {
    SetErrorText<Msg::kLoginNoArgument>();
    return AsInt(Result::kFailed);
  }
  char ini_path[kIniPathSize];
  // These three leave ErrorText as it was (the jobs' logs rely on it); the
  // host reads what happened through fnGetErrorText all the same.
  if (!FindIniFile(ini_path)) {
    ReportWithoutStatus<Msg::kIniNotFound>(0);
    return AsInt(Result::kNoIniFile);
  }
  // An unknown selector names no key: nothing is read and nothing is sent.
  if (address_selector < 1 || address_selector > 4) {
    ReportWithoutStatus<Msg::kIniBadSelector>(0, address_selector);
    return AsInt(Result::kNoAddress);
  }
  const char* key = kSelectorKeys[address_selector - 1];
  // The address and the TLS settings come from one read of the file.
  const platform::IniSnapshot ini(ini_path);
  char server[kIniValueSize];
  if (platform::ReadIniString(ini_path, kIniSection, key, server) == 0) {
    ReportWithoutStatus<Msg::kIniNoAddress>(0, key, static_cast<const char*>(ini_path));
    return AsInt(Result::kNoAddress);
  }
  TlsSettings from_ini;
  const TlsSettings* tls = ChooseTls(nullptr, ini_path, key, &from_ini);
  if (tls == nullptr) return AsInt(Result::kFailed);
  return ConnectAndLoginWith(c, user_id, password, server, kIniServerPort, *tls);
}

}  // namespace plk
