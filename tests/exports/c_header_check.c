/* Compiled as C: the public header must stay usable from C hosts. */
#include "plinkard.h"

typedef int(PLINKARD_CALL* OpenSocketFn)(const char*, const char*, int);
static OpenSocketFn open_socket = fnOpenSocket;

int plinkard_c_header_check(void) { return open_socket != 0; }
