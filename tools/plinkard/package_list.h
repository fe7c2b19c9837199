// "plinkard list": the entries of a package, read by the same rules as
// unpacking and with the layout of package/format.h, without writing
// anything.
#pragma once

#include <cstdio>

namespace plk::cli {

// Prints each entry's header fields and sizes on out. The exit status: 0
// when the package is one that unpacking accepts; kExitUnpack, after the
// entries before the fault and a line on stderr saying where and what, when
// it is not; kExitFailed when it cannot be read.
int ListPackage(const char* path, std::FILE* out);

}  // namespace plk::cli
