// Entry points whose work is not built yet: each fails with -1, so no host
// mistakes it for success. Delete this file when the real ones land.
#include "plinkard.h"

extern "C" {
int PLINKARD_CALL fnOpenSocket(const char*, const char*, int) { return -1; }
int PLINKARD_CALL fnCloseSocket(void) { return -1; }
}
