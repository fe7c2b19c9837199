// The spool folder on Windows: a new folder in the user's temporary folder,
// which only that user may enter.
#include "plinkard/spool.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace plk::cli {

bool Spool::Make(std::string* why) {
  char temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof temp, temp);
  if (n == 0 || n > MAX_PATH) {
    *why = "no temporary folder";
    return false;
  }
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[MAX_PATH + 64];
    std::snprintf(name, sizeof name, "%splinkard.%lu.%lu", temp, ::GetCurrentProcessId(),
                  static_cast<unsigned long>(::GetTickCount() + attempt));
    if (::CreateDirectoryA(name, nullptr) != 0) {
      folder_ = name;
      return true;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  *why = std::string(temp) + ": cannot make a folder there";
  return false;
}

std::string Spool::File(const char* name) const { return folder_ + "\\" + name; }

Spool::~Spool() {
  if (folder_.empty() || kept_) return;
  WIN32_FIND_DATAA found;
  const HANDLE h = ::FindFirstFileA((folder_ + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileA((folder_ + "\\" + found.cFileName).c_str());
      }
    } while (::FindNextFileA(h, &found) != 0);
    ::FindClose(h);
  }
  ::RemoveDirectoryA(folder_.c_str());
}

void BinaryStandardStreams() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace plk::cli
