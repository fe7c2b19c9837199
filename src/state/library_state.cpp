#include "state/library_state.h"

namespace plk {

constinit LibraryState g_state{};

}  // namespace plk
