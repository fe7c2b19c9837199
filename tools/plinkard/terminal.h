// Whether a standard stream is an interactive terminal: the progress line is
// drawn only there.
#pragma once

#include <cstdio>

namespace plk::cli {

bool IsTerminal(std::FILE* stream);

}  // namespace plk::cli
