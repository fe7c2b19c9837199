// Loading the users file and checking a login against it.
#include "plinkard-server/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace plk::server {
namespace {

// The view points into the caller's field and lives no longer than it. A field of blanks alone
// gives an empty view.
std::string_view TrimPadding(const unsigned char* field, std::size_t size) {
  while (size > 0 && field[size - 1] == ' ') --size;
  return {reinterpret_cast<const char*>(field), size};
}

}  // namespace

bool IsValidUserId(std::string_view id) {
  // Upload.cpp logs a stored file under inbox/, the user and its name; an id with a slash or a
  // leading dot could name another place in such a path.
  if (id.empty() || id.size() > kMaxUserId || id[0] == '.') return false;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// The whole file is parsed into local lists first, so an error on any line leaves the users loaded
// before in force.
bool Users::Load(const std::string& path, std::string* error) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    *error = "cannot open users file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd.Get(), &st) == 0;
  // The mode is read from the open descriptor, so it belongs to the very file read below. Group
  // bits count as well: 0600 passes, 0640 does not.
  if (ok && (st.st_mode & 077) != 0) {
    *error = "users file " + path + " holds passwords but others may read or write it (chmod 600)";
    return false;
  }
  char chunk[4096];
  for (ssize_t r; ok && (r = ::read(fd.Get(), chunk, sizeof chunk)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r > 0) text.append(chunk, static_cast<std::size_t>(r));
  }
  fd.Reset();
  if (!ok) {
    *error = "cannot read users file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> ids, passwords;
  std::size_t line_no = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    // A last line without a newline counts too; pos then passes the end and the loop stops.
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + " line " + std::to_string(line_no) + ": ";
    // The first colon divides the line, so a password may hold others: "ann:a:b" is user ann with
    // password "a:b".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = where + "expected user:password";
      return false;
    }
    const std::string_view id = line.substr(0, colon);
    const std::string_view password = line.substr(colon + 1);
    if (!IsValidUserId(id)) {
      *error = where +
               "a user id is 1 to 15 printable characters without blanks, /, \\, : or "
               "a leading dot";
      return false;
    }
    // Padding would make "abc" and "abc " the same password, so a trailing blank is refused.
    if (password.size() > kMaxPassword || (!password.empty() && password.back() == ' ')) {
      *error = where + "a password is at most 10 bytes and does not end in a blank";
      return false;
    }
    // Check stops at the first entry with the id, so a second one's password would never be tried.
    for (const auto& known : ids) {
      if (known == id) {
        *error = where + "user " + std::string(id) + " is listed twice";
        return false;
      }
    }
    ids.emplace_back(id);
    std::string padded(password);
    // Kept as it arrives in a login, filled with blanks: "abc" is stored with seven of them.
    padded.resize(kMaxPassword, ' ');
    passwords.push_back(std::move(padded));
  }
  // Both lists change under one lock, because an id and its password share an index.
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.swap(ids);
  passwords_.swap(passwords);
  return true;
}

// Returns the stored id, or an empty string for an unknown user and a wrong password alike; Load
// admits no empty id, so the two cannot be confused. The fields must hold kMaxUserId and
// kMaxPassword bytes.
std::string Users::Check(const unsigned char* user_field,
                         const unsigned char* password_field) const {
  const std::string_view id = TrimPadding(user_field, kMaxUserId);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] != id) continue;
    // Differences are gathered over the full length, so the time of the comparison does not tell
    // where the first wrong byte is.
    unsigned char diff = 0;
    for (std::size_t k = 0; k < kMaxPassword; ++k) {
      diff |= static_cast<unsigned char>(passwords_[i][k]) ^ password_field[k];
    }
    return diff == 0 ? ids_[i] : std::string();
  }
  return {};
}

std::vector<std::string> Users::Ids() const {
  // The caller gets a copy, which a later Load does not touch.
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_;
}

}  // namespace plk::server
