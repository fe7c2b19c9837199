// The gzip program in tests: the test build of it (tests/fakes/gzip, with
// fault controls) and the faults it can be told to play.
#pragma once

#include <string>

namespace plk::test {

// The test gzip program beside the test executable (in fake-gzip/ natively,
// where the system's gzip is the one found by default). Empty when it was
// not built.
std::string TestGzipPath();

// For one test: every gzip run uses program (empty: the one the library
// finds itself), playing fault; all of it is undone at the end of the scope.
class GzipSetup {
 public:
  enum class Fault {
    kNone,
    kSlow,     // sleeps sleep_ms before it works
    kNothing,  // ends at once without producing or removing anything
  };
  explicit GzipSetup(const std::string& program, Fault fault = Fault::kNone, int sleep_ms = 0);
  ~GzipSetup();
  GzipSetup(const GzipSetup&) = delete;
  GzipSetup& operator=(const GzipSetup&) = delete;
};

// The last five digits of the calling thread's id, as every temporary
// name ends, computed here on its own.
std::string TempNameDigits();

// Every name in the current directory that starts with one of the
// temporary-file prefixes ("QJ", "ZP", "UZ"), sorted.
std::string TempFilesHere();

}  // namespace plk::test
