// What a command did, for --json: the files it made or sent, their bytes,
// the library's last result, printed as one JSON object when it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plk::cli {

struct Summary {
  std::vector<std::string> files;
  long long bytes = -1;  // -1: none to tell
  int result = 0;        // the last library call's result
  bool called = false;   // whether any library call was made
};

// The one summary of this run.
Summary& CommandSummary();

// {"command":..,"exit":..,"result":..,"status":..,"files":[..],"bytes":..,
// "seconds":..}: result only when a library call was made, bytes when
// known; one line.
std::string SummaryJson(const char* command, int exit_status, double seconds,
                        const std::string& status);

// text as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 written as the code points of the
// same numbers, so the output is always valid JSON.
std::string JsonString(std::string_view text);

}  // namespace plk::cli
