// Windows keeps no group and other bits: its access lists decide.
#include "plinkard/file_mode.h"

namespace plk::cli {

bool OthersMayAccess(std::FILE*, unsigned* mode) {
  *mode = 0;
  return false;
}

}  // namespace plk::cli
