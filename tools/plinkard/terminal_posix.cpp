// Terminal check on POSIX systems.
#include <unistd.h>

#include "plinkard/terminal.h"

namespace plk::cli {

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace plk::cli
