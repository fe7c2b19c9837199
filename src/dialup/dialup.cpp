// Dial-up link through the remote-access library, which is loaded by name on
// every dial (a host without dial-up never needs it) and stays loaded until
// the hang-up.
#include "dialup/dialup.h"

#include <cstddef>
#include <cstring>
#include <span>

#include "dialup/ras_api.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {
namespace {

// Clears what held a password; the compiler may not drop these stores.
void Scrub(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Every failure of a dial is logged as its ErrorText.
template <Msg id, typename... Args>
void ReportDialFailure(Args... args) {
  SetErrorText<id>(args...);
  WriteLog(g_state.ErrorText);
}

// Copies a caller's text into a record field. A text that does not fit is
// refused rather than cut: a cut password or entry name would dial something
// other than what the host asked for.
bool FillField(std::span<char> field, const char* text, const char* what) {
  if (text == nullptr) {
    ReportDialFailure<Msg::kDialTextMissing>(what);
    return false;
  }
  const void* end = std::memchr(text, '\0', field.size());
  if (end == nullptr) {
    ReportDialFailure<Msg::kDialTextTooLong>(what, static_cast<int>(field.size() - 1));
    return false;
  }
  std::memcpy(field.data(), text, static_cast<const char*>(end) - text + 1);
  return true;
}

bool FillDialParams(ras::RASDIALPARAMSA& params, const char* entry_name, const char* user_name,
                    const char* password, const char* domain) {
  std::memset(&params, 0, sizeof params);
  params.dwSize = sizeof params;
  return FillField(params.szEntryName, entry_name, "entry name") &&
         FillField(params.szUserName, user_name, "user name") &&
         FillField(params.szPassword, password, "password") &&
         FillField(params.szDomain, domain, "domain");
}

// After a hang-up the service takes a moment to tear the connection down;
// releasing the library before that may leave the port in use.
void WaitUntilGone(ras::ConnectionHandle connection) {
  ras::GetConnectStatusFn status_of = g_state.RasGetConnectStatusA;
  if (status_of == nullptr) return;
  for (int query = 0; query < kHangUpStatusQueries; ++query) {
    if (query > 0) platform::SleepMilliseconds(TimeoutMs(Timeout::kHangUpTick));
    ras::RASCONNSTATUSA status{};
    status.dwSize = sizeof status;
    if (status_of(connection, &status) != 0) return;
  }
}

}  // namespace

void UnloadRasLibrary() {
  LibraryState& s = g_state;
  platform::ReleaseDynamicLibrary(s.RasLibrary);
  s.RasLibrary = nullptr;
  // Addresses inside a released library must never be called.
  s.RasEnumConnectionsA = nullptr;
  s.RasGetConnectStatusA = nullptr;
  s.RasDialA = nullptr;
  s.RasGetErrorStringA = nullptr;
  s.RasHangUpA = nullptr;
}

int FindConnectedDialUp() {
  LibraryState& s = g_state;
  s.RasEnumConnectionsA =
      platform::FindFunction<ras::EnumConnectionsFn>(s.RasLibrary, ras::kEnumConnectionsName);
  s.RasGetConnectStatusA =
      platform::FindFunction<ras::GetConnectStatusFn>(s.RasLibrary, ras::kGetConnectStatusName);
  if (s.RasEnumConnectionsA == nullptr || s.RasGetConnectStatusA == nullptr)
    return AsInt(Result::kFailed);

  ras::RASCONNA connections[ras::kMaxConnections]{};
  connections[0].dwSize = sizeof connections[0];
  ras::Dword size = sizeof connections;
  ras::Dword count = 0;
  if (s.RasEnumConnectionsA(connections, &size, &count) != 0 || count == 0)
    return AsInt(Result::kFailed);
  // Never read past the buffer, whatever count comes back.
  if (count > ras::kMaxConnections) count = ras::kMaxConnections;

  ras::RASCONNSTATUSA status{};
  status.dwSize = sizeof status;
  for (ras::Dword i = 0; i < count; ++i) {
    if (s.RasGetConnectStatusA(connections[i].hrasconn, &status) == 0 &&
        status.rasconnstate == ras::kConnected) {
      return 0;
    }
  }
  return AsInt(Result::kFailed);
}

int DialUp(const char* entry_name, const char* user_name, const char* password,
           const char* phone_book, const char* domain) {
  LibraryState& s = g_state;
  s.RasConnection = nullptr;

  // Load before releasing an earlier load, so a second dial without a
  // hang-up keeps the library in place and holds one reference, not two.
  platform::LibraryHandle library = platform::LoadDynamicLibrary(ras::kLibraryName);
  if (library == nullptr) {
    UnloadRasLibrary();
    // As SystemErrorText does, MessageText keeps what it held when there is
    // no text.
    platform::LoadFailureText(s.MessageText, sizeof s.MessageText);
    ReportDialFailure<Msg::kDialLoadFailed>(s.MessageText);
    return AsInt(Result::kFailed);
  }
  UnloadRasLibrary();
  s.RasLibrary = library;

  if (FindConnectedDialUp() == 0) return 0;

  s.RasDialA = platform::FindFunction<ras::DialFn>(s.RasLibrary, ras::kDialName);
  if (s.RasDialA == nullptr) {
    ReportDialFailure<Msg::kDialNoDialFunction>(SystemErrorText());
    return AsInt(Result::kFailed);
  }
  s.RasGetErrorStringA =
      platform::FindFunction<ras::GetErrorStringFn>(s.RasLibrary, ras::kGetErrorStringName);
  s.RasHangUpA = platform::FindFunction<ras::HangUpFn>(s.RasLibrary, ras::kHangUpName);

  ras::RASDIALPARAMSA params;
  const bool filled = FillDialParams(params, entry_name, user_name, password, domain);
  if (filled && phone_book == nullptr) ReportDialFailure<Msg::kDialTextMissing>("phone-book path");
  if (!filled || phone_book == nullptr) {
    Scrub(&params, sizeof params);
    return AsInt(Result::kFailed);
  }
  const ras::Dword result = s.RasDialA(nullptr, phone_book[0] != '\0' ? phone_book : nullptr,
                                       &params, 0, nullptr, &s.RasConnection);
  Scrub(&params, sizeof params);
  if (result == 0) return 0;

  if (s.RasGetErrorStringA == nullptr) {
    ReportDialFailure<Msg::kDialFailedNoText>();
    return AsInt(Result::kFailed);
  }
  // The platform's text goes straight behind the prefix, in the room left.
  SetErrorText<Msg::kDialFailed>();
  const std::size_t prefix = std::strlen(s.ErrorText);
  s.RasGetErrorStringA(result, s.ErrorText + prefix,
                       static_cast<ras::Dword>(sizeof s.ErrorText - prefix));
  s.ErrorText[sizeof s.ErrorText - 1] = '\0';
  SetMessageText<Msg::kDialFailedEntry>(s.ErrorText);
  WriteLog(s.MessageText);
  // A half-made connection must not stay behind.
  if (s.RasHangUpA != nullptr && s.RasConnection != nullptr) {
    s.RasHangUpA(s.RasConnection);
    s.RasConnection = nullptr;
  }
  return AsInt(Result::kFailed);
}

int HangUp() {
  LibraryState& s = g_state;
  const ras::ConnectionHandle connection = s.RasConnection;
  // A connection that fnDialUp did not dial is never hung up.
  if (connection == nullptr) {
    UnloadRasLibrary();
    return 0;
  }
  int result = 0;
  if (s.RasHangUpA == nullptr) {
    ReportWithoutStatus<Msg::kHangUpNoFunction>(0);
    result = AsInt(Result::kFailed);
  } else if (s.RasHangUpA(connection) != 0) {
    SetErrorText<Msg::kHangUpFailed>();
    result = AsInt(Result::kFailed);
  } else {
    WaitUntilGone(connection);
  }
  UnloadRasLibrary();
  s.RasConnection = nullptr;
  return result;
}

}  // namespace plk
