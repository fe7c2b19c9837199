// The delays of repeated wrong logins.
#include "plinkard-server/throttle.h"

#include <algorithm>
#include <vector>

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
  if (entries_.size() < kMaxAddresses) return;
  // The least failed go first, the oldest of those before the others: a
  // churn of addresses that fail once each never pushes out one that has
  // earned its delay. An eighth goes at once, so that the cost of the
  // choice is spread over the failures that fill the room again.
  using Entries = std::unordered_map<std::string, Entry>;
  std::vector<Entries::iterator> all;
  all.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) all.push_back(it);
  const auto lesser = [](Entries::iterator a, Entries::iterator b) {
    return a->second.failures != b->second.failures ? a->second.failures < b->second.failures
                                                    : a->second.last_ms < b->second.last_ms;
  };
  const std::size_t evict = kMaxAddresses / 8;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(evict), all.end(),
                   lesser);
  for (std::size_t i = 0; i < evict; ++i) entries_.erase(all[i]);
}

}  // namespace plk::server
