// The delays of repeated wrong logins.
#include "plinkard-server/throttle.h"

#include <algorithm>

namespace plk::server {

int LoginThrottle::Failed(const std::string& address, long long now_ms, int* failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    MakeRoom(now_ms);
    it = entries_.emplace(address, Entry{}).first;
  } else if (now_ms - it->second.last_ms >= kForgetMs) {
    it->second.failures = 0;
  }
  Entry& e = it->second;
  if (e.failures < 1000) ++e.failures;
  e.last_ms = now_ms;
  *failures = e.failures;
  if (first_ms_ <= 0 || e.failures < 2) return 0;
  long long delay = first_ms_;
  for (int i = 2; i < e.failures && delay < max_ms_; ++i) delay *= 2;
  return static_cast<int>(std::min<long long>(delay, max_ms_));
}

void LoginThrottle::MakeRoom(long long now_ms) {
  if (entries_.size() < kMaxAddresses) return;
  std::erase_if(entries_, [&](const auto& e) { return now_ms - e.second.last_ms >= kForgetMs; });
  while (entries_.size() >= kMaxAddresses) {
    entries_.erase(std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_ms < b.second.last_ms; }));
  }
}

}  // namespace plk::server
