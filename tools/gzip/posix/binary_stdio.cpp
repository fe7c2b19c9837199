// POSIX streams carry bytes as they are.
#include "binary_stdio.h"

namespace plinkard_gzip {
void SetBinaryStdio() {}
}  // namespace plinkard_gzip
