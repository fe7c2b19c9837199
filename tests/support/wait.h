// Bounded waits: every wait of the tests ends, and one whose condition is
// not met by then is a failure of the test, never a hang.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace plk::test {

// Short enough that time-out rows run in a fraction of a second, long enough
// that an answer on a loaded machine (sanitizers, wine) is never missed.
inline constexpr int kTestWaitMs = 5000;

// Whether done() became true within ms, asking every 5 ms.
inline bool WaitFor(const std::function<bool()>& done, int ms = kTestWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace plk::test
