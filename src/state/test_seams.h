// The library's test seams (shortened time-outs, injected file, socket and
// thread faults, another gzip program, a progress observer, TLS settings
// for every connection, an observer of flushes, renames and sends) are
// armed by the
// unit tests only; no exported function reaches any of them.
#pragma once

namespace plk {

// Puts every seam back as a freshly loaded library has it: shipped
// time-outs, no armed fault, the gzip program found as usual, no observer.
// A seam added to the library is reset here too.
void ResetTestSeams();

}  // namespace plk
