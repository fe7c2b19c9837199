// The users file: one "user:password" per line. Blank lines and lines that
// begin with "#" are skipped; a line may end in CR LF. A user id is what the
// login's 15-byte field can carry and what can name a folder: 1 to 15
// printable ASCII characters without blanks, "/", "\", ":" or a leading
// ".". A password is 0 to 10 bytes (the login's field) without a trailing
// blank, which the field's padding could not tell apart. Everything after
// the first ":" is the password.
//
// The file holds passwords as they are, so the server refuses one that
// users other than its owner can read or write (chmod 600 it).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plk::server {

inline constexpr std::size_t kMaxUserId = 15;
inline constexpr std::size_t kMaxPassword = 10;

// Whether the bytes can be one user id (rules above).
bool IsValidUserId(std::string_view id);

class Users {
 public:
  // Reads the file and takes its users in place of those it had, at once
  // for every thread. false with *error naming the file and line, the users
  // as they were.
  bool Load(const std::string& path, std::string* error);

  // The user id of a login request's fields (trailing blanks are padding)
  // when it names a listed user with that password; empty otherwise. The
  // password is compared in constant time.
  std::string Check(const unsigned char* user_field, const unsigned char* password_field) const;

  std::vector<std::string> Ids() const;

 private:
  mutable std::mutex mutex_;  // guards what follows
  std::vector<std::string> ids_;
  std::vector<std::string> passwords_;  // padded with blanks to kMaxPassword
};

}  // namespace plk::server
