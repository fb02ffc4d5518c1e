#pragma once
// Looking for lines that nodes under test logged.

#include "common/log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quibex::engine::test {

inline bool logged(log::ScopedCapture& capture, const std::string& target, const std::string& text) {
  const auto texts = capture.texts(target);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The lines of `target` that contain `part`, in the order logged.
inline std::vector<std::string> lines_with(log::ScopedCapture& capture, const std::string& target,
                                           const std::string& part) {
  std::vector<std::string> found;
  for (auto& text : capture.texts(target)) {
    if (text.find(part) != std::string::npos) found.push_back(std::move(text));
  }
  return found;
}

// Waits (up to `limit`) until `count` lines of `target` contain `part`.
inline bool wait_for_line(log::ScopedCapture& capture, const std::string& target, const std::string& part,
                          std::chrono::milliseconds limit = std::chrono::seconds(10), std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lines_with(capture, target, part).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace quibex::engine::test
