// Libraries loaded at run time by file name, and their functions found by
// name. The loaded library is released explicitly (it may outlive the call
// that loaded it), so there is no owner object: a destructor of the
// process-wide state would run inside the library's unload notification.
#pragma once

#include <cstddef>

namespace plk::platform {

// Calling convention of the system libraries' exported functions: stdcall
// (WINAPI) on 32-bit Windows, the platform's default everywhere else. Use it
// in the function-pointer types of functions found with FindLibraryFunction.
#if defined(_WIN32) && defined(__i386__)
#define PLK_SYSTEM_CALL __attribute__((stdcall))
#else
#define PLK_SYSTEM_CALL
#endif

struct LibraryTag;
using LibraryHandle = LibraryTag*;

// Any function's address; cast it to the function's real type before calling.
using FunctionAddress = void (*)();

// Loads the library with this file name through the loader's own search
// (Windows: LoadLibraryA, the application's directory first; POSIX: dlopen,
// which searches the caller's run path, LD_LIBRARY_PATH and the system's
// library directories). Each successful call takes one reference. Returns
// null on failure with the last system error set: GetLastError on Windows;
// errno on POSIX, as the loader left it, or ENOEXEC when it left none (a file
// of that name was found but could not be loaded).
LibraryHandle LoadDynamicLibrary(const char* file_name);

// Why the calling thread's last failed LoadDynamicLibrary failed, in the
// loader's own words, written into buf (cut to size bytes, terminated): on
// POSIX dlerror's text as dlopen left it (errno does not tell a missing file
// from a broken one), on Windows the system's text for the last error.
// False, buf untouched, when there is no text.
bool LoadFailureText(char* buf, std::size_t size);

// The exported function of that name, or null with the last system error set
// (ERROR_PROC_NOT_FOUND on Windows, ENOSYS on POSIX). A null library finds
// nothing.
FunctionAddress FindLibraryFunction(LibraryHandle library, const char* name);

template <typename Function>
Function FindFunction(LibraryHandle library, const char* name) {
  return reinterpret_cast<Function>(FindLibraryFunction(library, name));
}

// Drops the reference that LoadDynamicLibrary took (FreeLibrary; dlclose); the
// library goes away with its last reference. Null does nothing.
void ReleaseDynamicLibrary(LibraryHandle library);

}  // namespace plk::platform
