// Whether a file that holds a password is its owner's alone.
#pragma once

#include <cstdio>

namespace plk::cli {

// True when users other than the file's owner may read or write the open
// file (on POSIX: any group or other permission bit), with its permission
// bits in *mode. False where the system keeps no such bits (Windows guards
// files with access lists, which are left to it).
bool OthersMayAccess(std::FILE* file, unsigned* mode);

}  // namespace plk::cli
