// The C library's text mode is switched off for the two standard streams.
#include "binary_stdio.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace plinkard_gzip {
void SetBinaryStdio() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}
}  // namespace plinkard_gzip
