/* The part of the test hosts that calls the library: the same code on every
 * system and tool chain, written against the installed headers only and
 * without the C library, so that the Visual C++ ABI host can be linked with
 * nothing but kernel32 and plinkard. */
#ifndef PLINKARD_SDK_HOST_H
#define PLINKARD_SDK_HOST_H

typedef void (*HostPrint)(const char* text);

/* Registers a progress function, packs ./info.txt into ./out.pkg, unpacks
 * it into ./in, tries a login without plinkard.ini and an upload of a null
 * path, cancels with no call running, takes the progress function away
 * again and reads the upload's status text; prints each result as "name result" lines. Returns 0 when
 * every call gave what it should. */
int HostRun(HostPrint print);

/* "name number\n" through print. */
void HostPrintResult(HostPrint print, const char* name, long number);

#endif
