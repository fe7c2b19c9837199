// Run-time loading with the Windows loader.
#include "platform/dynlib.h"

#include <windows.h>

#include "platform/errors.h"

namespace plk::platform {

LibraryHandle LoadDynamicLibrary(const char* file_name) {
  if (file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<LibraryHandle>(LoadLibraryA(file_name));
}

bool LoadFailureText(char* buf, std::size_t size) { return LastSystemErrorText(buf, size); }

FunctionAddress FindLibraryFunction(LibraryHandle library, const char* name) {
  // GetProcAddress with a null module would search the host's program file.
  if (library == nullptr || name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FunctionAddress>(
      GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void ReleaseDynamicLibrary(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

}  // namespace plk::platform
