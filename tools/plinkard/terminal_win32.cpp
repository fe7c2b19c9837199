// Terminal check on Windows: a console, not a file or a pipe.
#include <io.h>

#include "plinkard/terminal.h"

namespace plk::cli {

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

}  // namespace plk::cli
