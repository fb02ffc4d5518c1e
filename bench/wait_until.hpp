#pragma once
// Polling for a condition a benchmark cannot be told about, such as a file appearing or a
// child process starting to answer.

#include <chrono>
#include <functional>
#include <thread>

namespace quibex::bench {

// Checks `condition` every few milliseconds until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quibex::bench
