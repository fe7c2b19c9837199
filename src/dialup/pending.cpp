// Entry points whose work is not built yet: each fails with -1, so no host
// mistakes it for success. Delete this file when the real ones land.
#include "plinkard.h"

extern "C" {
int PLINKARD_CALL fnDialUp(const char*, const char*, const char*, const char*, const char*) { return -1; }
int PLINKARD_CALL fnHangUp(void) { return -1; }
}
