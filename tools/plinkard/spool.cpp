// The spool's system-independent part.
#include "plinkard/spool.h"

#include <cerrno>
#include <cstring>

namespace plk::cli {

bool CopyStream(std::FILE* in, std::FILE* out, std::string* why) {
  static char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    if (n > 0 && std::fwrite(buffer, 1, n, out) != n) {
      *why = std::strerror(errno);
      return false;
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(in)) {
    *why = std::strerror(errno);
    return false;
  }
  if (std::fflush(out) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace plk::cli
