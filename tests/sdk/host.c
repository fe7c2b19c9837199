/* See host.h. */
#include "host.h"

#include "plinkard.h"
#include "plinkard_version.h"

void HostPrintResult(HostPrint print, const char* name, long number) {
  /* The longest 64-bit long needs 19 digits, a sign and the terminator, 21 bytes in all. */
  char text[24];
  char* p = text + sizeof text - 1;
  /* Negating as unsigned stays defined for the most negative long, whose magnitude no long can
     hold. */
  unsigned long magnitude = number < 0 ? 0ul - (unsigned long)number : (unsigned long)number;
  *p = '\0';
  /* Digits come out lowest first, so they fill the buffer backwards; testing last still gives 0
     its one digit. */
  do {
    *--p = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *--p = '-';
  print(name);
  print(" ");
  print(p);
  print("\n");
}

/* A progress function as a host writes one: the calling convention and the
 * argument types of the header, whichever compiler builds the host. */
static int PLINKARD_CALL Progress(int direction, double done, double total, int resends) {
  (void)direction;
  (void)done;
  (void)total;
  (void)resends;
  return 0;
}

static int Check(HostPrint print, const char* name, int result, int expected) {
  HostPrintResult(print, name, result);
  return result == expected ? 0 : 1;
}

int HostRun(HostPrint print) {
  int failures = 0;
  print("version " PLINKARD_VERSION_STRING "\n");
  if (!PLINKARD_VERSION_AT_LEAST(PLINKARD_VERSION_MAJOR, PLINKARD_VERSION_MINOR, 0) ||
      PLINKARD_VERSION_AT_LEAST(PLINKARD_VERSION_MAJOR + 1, 0, 0)) {
    print("PLINKARD_VERSION_AT_LEAST is wrong\n");
    ++failures;
  }
  failures += Check(print, "fnSetProgress", fnSetProgress(Progress), 0);
  failures += Check(print, "fnLogFileDesc", fnLogFileDesc("host.log"), 0);
  failures += Check(print, "fnPackFile", fnPackFile("info.txt", "out.pkg"), 0);
  failures += Check(print, "fnUnPackFile", fnUnPackFile("out.pkg", "listing.txt", "in", 0, 0), 0);
  failures += Check(print, "fnOpenSocket", fnOpenSocket("USER", "PASSWORD", 1), -10);
  failures += Check(print, "fnSendFile", fnSendFile(0), -1);
  /* Nothing runs: nothing to stop, and the next call is not touched. */
  failures += Check(print, "fnCancel", fnCancel(), 0);
  failures += Check(print, "fnSetProgress", fnSetProgress(0), 0);
  {
    /* Why the upload failed, cut to the 8 characters of its code. */
    char why[9];
    why[8] = 'x';
    fnGetErrorText(why, sizeof why);
    print("fnGetErrorText ");
    print(why[8] == '\0' ? why : "(not terminated)");
    print("\n");
  }
  return failures;
}
