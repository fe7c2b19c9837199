// Downloading a file (fnRecvFile in plinkard.h).
#pragma once

namespace plk {

// Closes fd, then deletes the file at path; failures of either are ignored.
void CloseAndDelete(int fd, const char* path);

}  // namespace plk
