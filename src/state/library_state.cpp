#include "state/library_state.h"

namespace plk {

LibraryState g_state{};

}  // namespace plk
