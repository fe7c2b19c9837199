// The five jobs, each one whole exchange in one call on connection c:
// fnPackSendFile and fnRecvUnPackFile on the server plinkard.ini names
// (ini_jobs.cpp), fnPackSendFileForAll, fnRecvFileForEDI and
// fnRecvUnpackFileForSFTP on a server given by address (direct_jobs.cpp).
// include/plinkard.h says what each does and returns.
#pragma once

#include "state/library_state.h"

namespace plk {

int PackSendFile(Connection& c, const char* user_id, const char* password, int address_selector,
                 const char* info_file);
int RecvUnPackFile(Connection& c, const char* user_id, const char* password, int address_selector,
                   const char* request_name, const char* listing_path, const char* target_dir,
                   const char* second_dir, const char* third_dir);
int PackSendFileForAll(Connection& c, const char* user_id, const char* password, const char* server,
                       int port, const char* mode, const char* list_path);
int RecvFileForEDI(Connection& c, const char* user_id, const char* password, const char* server,
                   int port, const char* request_name, const char* qualifier,
                   const char* output_path);
int RecvUnpackFileForSFTP(Connection& c, const char* user_id, const char* password,
                          const char* server, int port, const char* request_name,
                          const char* listing_path, const char* target_dir);

}  // namespace plk
