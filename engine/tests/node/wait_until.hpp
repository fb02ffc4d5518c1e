#pragma once
// Waiting, from a test's own thread, for something that nodes do on theirs.

#include <chrono>
#include <thread>

namespace quibex::engine::test {

// Checks `condition` every few milliseconds until it holds or `limit` has passed; true when it
// held.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quibex::engine::test
