// The library's test seams (shortened time-outs, injected file, socket,
// flush and thread faults, another gzip program, an observer of flushes,
// renames and sends) are armed by the unit tests only; no exported function
// reaches any of them. They exist in the test build alone, the static
// library the unit tests link (PLINKARD_TEST_SEAMS); the shipped library
// and the tools answer every fault point with a constant
// (platform/fault_points.h). Each seam is declared beside what it bends.
#pragma once

namespace plk {

#if defined(PLINKARD_TEST_SEAMS)
// Puts every seam back as a freshly loaded library has it: shipped
// time-outs, no armed fault, the gzip program found as usual, no observer;
// and the command-line host's hooks (the progress observer, the TLS
// settings for every connection) as a fresh process has them. A seam added
// to the library is reset here too.
void ResetTestSeams();
#endif

}  // namespace plk
