/* The test host as a Linux program built against an installed plinkard. */
#include <stdio.h>

#include "host.h"

static void Print(const char* text) { fputs(text, stdout); }

int main(void) {
  const int failures = HostRun(Print);
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
