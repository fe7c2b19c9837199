// The transfer server's files as the tests see them: the users file it
// reads and the root folder it serves (inbox/USER, outbox/USER, tmp ...).
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "support/test_dir.h"

namespace plk::test {

// The users file, readable by its owner only, as the server demands.
inline void WriteUsersFile(const std::filesystem::path& path, const std::string& text) {
  WriteFileBytes(path, text);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class ServerRoot {
 public:
  explicit ServerRoot(std::filesystem::path root = {}) : root_(std::move(root)) {}

  std::filesystem::path Area(const char* area, const std::string& user = "alice") const {
    return root_ / area / user;
  }
  std::filesystem::path Tmp() const { return root_ / "tmp"; }
  void PutInOutbox(const std::string& name, const std::string& bytes,
                   const std::string& user = "alice") const {
    const std::filesystem::path path = Area("outbox", user) / name;
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path, bytes);
  }
  // The one file of the user's inbox ("" when there is not exactly one).
  std::string OnlyUpload(const std::string& user = "alice") const {
    const auto names = Names(Area("inbox", user));
    return names.size() == 1 ? ReadFileBytes(Area("inbox", user) / names[0]) : std::string();
  }

 protected:
  std::filesystem::path root_;
};

}  // namespace plk::test
