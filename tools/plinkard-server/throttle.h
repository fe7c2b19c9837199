// Wrong logins slowed down by client address: each failure from an address
// that failed recently is answered a little later than the one before, up
// to a bound. A right login is never delayed, from any address, and one
// address's failures never delay another's answers.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace plk::server {

class LoginThrottle {
 public:
  // first_ms: the delay of the second failure in a row (the first has
  // none), doubled for each further one up to max_ms. 0: no delays.
  LoginThrottle(int first_ms, int max_ms) : first_ms_(first_ms), max_ms_(max_ms) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Counts a failed login from address (without its port); how long to
  // wait before it is answered, and the count in *failures.
  int Failed(const std::string& address, long long now_ms, int* failures);

  // An address is forgotten this long after its last failure, and no more
  // than kMaxAddresses are remembered (beyond those, the least failed go
  // first, the longest quiet of them before the others).
  static constexpr long long kForgetMs = 15 * 60 * 1000;
  static constexpr std::size_t kMaxAddresses = 4096;

 private:
  struct Entry {
    int failures = 0;
    long long last_ms = 0;
  };
  void MakeRoom(long long now_ms);

  const int first_ms_, max_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace plk::server
