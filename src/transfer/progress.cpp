/*
 * Holds the installed observer by address, so it must outlive its installation.
 */
#include "transfer/progress.h"

namespace plk {

const ProgressObserver* g_progress = nullptr;

void SetProgressObserver(const ProgressObserver* observer) { g_progress = observer; }

}  // namespace plk
