// The spool folder on POSIX systems: mkdtemp, mode 0700.
#include "plinkard/spool.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plk::cli {

bool Spool::Make(std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  pattern += "/plinkard.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    *why = pattern.substr(0, pattern.size() - 16) + ": " + std::strerror(errno);
    return false;
  }
  folder_ = name.data();
  return true;
}

std::string Spool::File(const char* name) const { return folder_ + "/" + name; }

Spool::~Spool() {
  if (folder_.empty() || kept_) return;
  // Only the spool's own files are in it; a folder that someone else
  // filled stays.
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlink((folder_ + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(folder_.c_str());
}

void BinaryStandardStreams() {}

}  // namespace plk::cli
