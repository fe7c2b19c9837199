// Run-time loading with the dynamic linker.
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstring>

namespace plk::platform {
namespace {

// dlerror's text of the thread's last failed load: the next dl call clears
// dlerror, so it is kept here at once.
thread_local char t_load_failure[256];

}  // namespace

LibraryHandle LoadDynamicLibrary(const char* file_name) {
  if (file_name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  errno = 0;
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const int saved = errno;
    const char* why = dlerror();
    t_load_failure[0] = '\0';
    if (why != nullptr) std::strncat(t_load_failure, why, sizeof t_load_failure - 1);
    errno = saved == 0 ? ENOEXEC : saved;
  }
  return static_cast<LibraryHandle>(handle);
}

bool LoadFailureText(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0 || t_load_failure[0] == '\0') return false;
  buf[0] = '\0';
  std::strncat(buf, t_load_failure, size - 1);
  return true;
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
