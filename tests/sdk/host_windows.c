/* The test host as a Windows program. Built twice: with mingw-w64 against
 * libplinkard.dll.a (C library start-up, main), and as a Visual C++ ABI
 * object linked against plinkard.lib with kernel32 alone (HOST_NO_CRT: its
 * own entry point). Besides the calls of host.c it checks that the DLL's
 * functions are the same whether bound by the import library,
 * looked up by name or looked up by ordinal. The few kernel32 functions are
 * declared here: the Visual C++ ABI build has no Windows headers. */
#include "host.h"
#include "plinkard.h"

typedef void* Handle;
typedef void (*Procedure)(void);
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) Handle __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) Procedure __stdcall GetProcAddress(Handle module, const char* name);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT ((unsigned long)-11)

static void Print(const char* text) {
  unsigned long size = 0;
  unsigned long written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle(STD_OUTPUT), text, size, &written, 0);
}

struct Export {
  const char* name;
  Procedure bound; /* through the import library */
};

static void Bind(struct Export* e, const char* name, Procedure bound) {
  e->name = name;
  e->bound = bound;
}

/* In ordinal order, from 1. */
#define EXPORT_COUNT 17
static void BoundExports(struct Export* e) {
  Bind(&e[0], "fnOpenSocket", (Procedure)fnOpenSocket);
  Bind(&e[1], "fnCloseSocket", (Procedure)fnCloseSocket);
  Bind(&e[2], "fnSendFile", (Procedure)fnSendFile);
  Bind(&e[3], "fnRecvFile", (Procedure)fnRecvFile);
  Bind(&e[4], "fnPackFile", (Procedure)fnPackFile);
  Bind(&e[5], "fnUnPackFile", (Procedure)fnUnPackFile);
  Bind(&e[6], "fnPackSendFile", (Procedure)fnPackSendFile);
  Bind(&e[7], "fnRecvUnPackFile", (Procedure)fnRecvUnPackFile);
  Bind(&e[8], "fnPackSendFileForAll", (Procedure)fnPackSendFileForAll);
  Bind(&e[9], "fnRecvFileForEDI", (Procedure)fnRecvFileForEDI);
  Bind(&e[10], "fnLogFileDesc", (Procedure)fnLogFileDesc);
  Bind(&e[11], "fnDialUp", (Procedure)fnDialUp);
  Bind(&e[12], "fnHangUp", (Procedure)fnHangUp);
  Bind(&e[13], "fnRecvUnpackFileForSFTP", (Procedure)fnRecvUnpackFileForSFTP);
  Bind(&e[14], "fnGetErrorText", (Procedure)fnGetErrorText);
  Bind(&e[15], "fnSetProgress", (Procedure)fnSetProgress);
  Bind(&e[16], "fnCancel", (Procedure)fnCancel);
}

/* A host that loads the DLL at run time finds every function by name and by
 * ordinal, and both are what the import library bound. */
static int CheckRunTimeLookUp(void) {
  struct Export exports[EXPORT_COUNT];
  int failures = 0;
  int i;
  Handle dll = LoadLibraryA("plinkard.dll");
  if (dll == 0) {
    Print("LoadLibraryA(plinkard.dll) failed\n");
    return 1;
  }
  BoundExports(exports);
  for (i = 0; i < EXPORT_COUNT; ++i) {
    const Procedure by_name = GetProcAddress(dll, exports[i].name);
    const Procedure by_ordinal = GetProcAddress(dll, (const char*)(__UINTPTR_TYPE__)(i + 1));
    if (by_name == 0 || by_name != by_ordinal || by_name != exports[i].bound) {
      Print("look-up differs: ");
      HostPrintResult(Print, exports[i].name, i + 1);
      ++failures;
    }
  }
  HostPrintResult(Print, "found by name and ordinal", EXPORT_COUNT - failures);
  return failures;
}

static int Run(void) {
  int failures = HostRun(Print);
  failures += CheckRunTimeLookUp();
  return failures == 0 ? 0 : 1;
}

#if defined(HOST_NO_CRT)
void HostEntry(void) { ExitProcess((unsigned int)Run()); }
#else
int main(void) { return Run(); }
#endif
