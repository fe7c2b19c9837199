// The library's whole surface: the exported functions of
// include/plinkard.h, in ordinal order. Each one holds the call gate
// (api/call_gate.h) for its whole run and hands its arguments to the
// internal function that does the work, giving it the process-wide
// connection where it talks to the server; nothing inside the library calls
// an exported function. fnGetErrorText takes no gate: it reads the
// snapshot that every call leaves behind; nor does fnCancel, which must
// never wait for the call it stops. The list of names, ordinals and stdcall argument
// sizes is cmake/exports.cmake, from which the .def files and the ELF
// version script are written.
#include "api/call_gate.h"
#include "dialup/dialup.h"
#include "jobs/jobs.h"
#include "net/connection.h"
#include "package/package.h"
#include "plinkard.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/status.h"
#include "transfer/progress.h"
#include "transfer/recv_file.h"
#include "transfer/send_file.h"

using plk::g_state;

namespace {

// Runs work under the gate; a call refused there does nothing at all.
template <class Work>
int Gated(const char* name, Work work) {
  const plk::CallGate gate(name);
  if (gate.Refused()) return plk::kRefusedCall;
  return plk::ResultOfCall(work());
}

// fnCloseSocket sets no status text: what the host reads for its failure.
int CloseSocketReported() {
  const bool was_open = g_state.Connection.Open;
  const int r = plk::CloseConnection(g_state.Connection);
  if (r == 0) return r;
  if (!was_open) {
    plk::ReportWithoutStatus<plk::Msg::kCloseNoConnection>(r);
  } else {
    char socket_text[plk::kErrorTextSize];
    plk::FormatSocketError(socket_text, r);
    plk::ReportWithoutStatus<plk::Msg::kCloseFailed>(r, static_cast<const char*>(socket_text));
  }
  return r;
}

}  // namespace

extern "C" {

// 1
int PLINKARD_CALL fnOpenSocket(const char* user_id, const char* password, int address_selector) {
  return Gated("fnOpenSocket", [&] {
    return plk::OpenSocket(g_state.Connection, user_id, password, address_selector);
  });
}

// 2
int PLINKARD_CALL fnCloseSocket(void) { return Gated("fnCloseSocket", CloseSocketReported); }

// 3
int PLINKARD_CALL fnSendFile(const char* path) {
  return Gated("fnSendFile", [&] { return plk::SendFile(g_state.Connection, path); });
}

// 4
int PLINKARD_CALL fnRecvFile(const char* request_name, const char* path) {
  return Gated("fnRecvFile", [&] { return plk::RecvFile(g_state.Connection, request_name, path); });
}

// 5
int PLINKARD_CALL fnPackFile(const char* info_file, const char* package_path) {
  return Gated("fnPackFile", [&] { return plk::PackFile(info_file, package_path); });
}

// 6
int PLINKARD_CALL fnUnPackFile(const char* package_path, const char* listing_path,
                               const char* target_dir, const char* second_dir,
                               const char* third_dir) {
  return Gated("fnUnPackFile", [&] {
    return plk::UnPackFile(package_path, listing_path, target_dir, second_dir, third_dir);
  });
}

// 7
int PLINKARD_CALL fnPackSendFile(const char* user_id, const char* password, int address_selector,
                                 const char* info_file) {
  return Gated("fnPackSendFile", [&] {
    return plk::PackSendFile(g_state.Connection, user_id, password, address_selector, info_file);
  });
}

// 8
int PLINKARD_CALL fnRecvUnPackFile(const char* user_id, const char* password, int address_selector,
                                   const char* request_name, const char* listing_path,
                                   const char* target_dir, const char* second_dir,
                                   const char* third_dir) {
  return Gated("fnRecvUnPackFile", [&] {
    return plk::RecvUnPackFile(g_state.Connection, user_id, password, address_selector,
                               request_name, listing_path, target_dir, second_dir, third_dir);
  });
}

// 9
int PLINKARD_CALL fnPackSendFileForAll(const char* user_id, const char* password,
                                       const char* server, int port, const char* mode,
                                       const char* list_path) {
  return Gated("fnPackSendFileForAll", [&] {
    return plk::PackSendFileForAll(g_state.Connection, user_id, password, server, port, mode,
                                   list_path);
  });
}

// 10
int PLINKARD_CALL fnRecvFileForEDI(const char* user_id, const char* password, const char* server,
                                   int port, const char* request_name, const char* qualifier,
                                   const char* output_path) {
  return Gated("fnRecvFileForEDI", [&] {
    return plk::RecvFileForEDI(g_state.Connection, user_id, password, server, port, request_name,
                               qualifier, output_path);
  });
}

// 11
int PLINKARD_CALL fnLogFileDesc(const char* log_path) {
  return Gated("fnLogFileDesc", [&] { return plk::OpenLog(log_path); });
}

// 12
int PLINKARD_CALL fnDialUp(const char* entry_name, const char* user_name, const char* password,
                           const char* phone_book, const char* domain) {
  return Gated("fnDialUp",
               [&] { return plk::DialUp(entry_name, user_name, password, phone_book, domain); });
}

// 13
int PLINKARD_CALL fnHangUp(void) { return Gated("fnHangUp", plk::HangUp); }

// 14
int PLINKARD_CALL fnRecvUnpackFileForSFTP(const char* user_id, const char* password,
                                          const char* server, int port, const char* request_name,
                                          const char* listing_path, const char* target_dir) {
  return Gated("fnRecvUnpackFileForSFTP", [&] {
    return plk::RecvUnpackFileForSFTP(g_state.Connection, user_id, password, server, port,
                                      request_name, listing_path, target_dir);
  });
}

// 15
int PLINKARD_CALL fnGetErrorText(char* buffer, int size) {
  return plk::CopyLastCallStatus(buffer, size);
}

// 16
int PLINKARD_CALL fnSetProgress(PlinkardProgress progress) {
  return Gated("fnSetProgress", [&] {
    plk::SetHostProgress(progress);
    return 0;
  });
}

// 17: takes no gate, so that it never waits for the call it stops.
int PLINKARD_CALL fnCancel(void) { return plk::RequestCancel() ? 1 : 0; }

}  // extern "C"
