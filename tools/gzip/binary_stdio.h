// Standard input and output as bytes: Windows' C library would otherwise
// turn LF into CR LF and stop at a Ctrl-Z in compressed data.
#pragma once

namespace plinkard_gzip {
void SetBinaryStdio();
}
