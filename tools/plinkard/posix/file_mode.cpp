// Permission bits on POSIX systems.
#include <sys/stat.h>

#include "plinkard/file_mode.h"

namespace plk::cli {

bool OthersMayAccess(std::FILE* file, unsigned* mode) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) return false;
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  // Only a file proper: a pipe or a terminal given as the file has the
  // bits of the device, and no one else reads what passes through it.
  return S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
}

}  // namespace plk::cli
