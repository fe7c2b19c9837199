// Run-time loading with the dynamic linker.
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <errno.h>

namespace plk::platform {

LibraryHandle LoadDynamicLibrary(const char* file_name) {
  if (file_name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  errno = 0;
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && errno == 0) errno = ENOEXEC;
  return static_cast<LibraryHandle>(handle);
}

FunctionAddress FindLibraryFunction(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  void* address = dlsym(library, name);
  if (address == nullptr) errno = ENOSYS;
  return reinterpret_cast<FunctionAddress>(address);
}

void ReleaseDynamicLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace plk::platform
