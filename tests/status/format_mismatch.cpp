// Status calls for the build to refuse, one for each PLINKARD_MISMATCH value
// that tests/status/format_mismatch.cmake lists beside the text the refusal
// must give. Without a value the file holds only calls that fit, and builds:
// a refusal is then the check's and no other fault of the file.
#include <cstddef>

#include "package/io.h"
#include "status/status.h"

#ifndef PLINKARD_MISMATCH
#define PLINKARD_MISMATCH 0
#endif

namespace plk {

void Calls([[maybe_unused]] long count, [[maybe_unused]] std::size_t size) {
  SetErrorText<Msg::kLoginRejected>();
  SetErrorText<Msg::kHostLookupError>("host", "why");
  SetErrorText<Msg::kRecvNoProgress>(7ul, 2);
  SetMessageText<Msg::kReceiveDataSize>(static_cast<long long>(size));
  package::SetFileErrorText<Msg::kUnpackOpenPackage>("package", 2);
#if PLINKARD_MISMATCH == 1  // one text short
  SetErrorText<Msg::kHostLookupError>("host");
#elif PLINKARD_MISMATCH == 2  // an argument for a text that takes none
  SetErrorText<Msg::kLoginRejected>("extra");
#elif PLINKARD_MISMATCH == 3  // long for %d, as wide as int on Windows
  SetErrorText<Msg::kQualifierTooLong>(count, "qualifier");
#elif PLINKARD_MISMATCH == 4  // std::size_t for %lld
  SetMessageText<Msg::kReceiveDataSize>(size);
#elif PLINKARD_MISMATCH == 5  // a number for %s
  SetErrorText<Msg::kHostNotFound>(0);
#elif PLINKARD_MISMATCH == 6  // unsigned for %lu, as wide as unsigned long on Windows
  SetErrorText<Msg::kRecvNoProgress>(7u, 2);
#elif PLINKARD_MISMATCH == 7  // a file error with a text that takes no path
  package::SetFileErrorText<Msg::kUnpackBadHeader>("package", 2);
#endif
}

}  // namespace plk
