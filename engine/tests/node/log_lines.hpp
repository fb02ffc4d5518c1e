#pragma once
// Looking for lines that nodes under test logged.

#include "common/log_capture.hpp"
#include "engine/tests/node/wait_until.hpp"

#include <algorithm>
#include <chrono>
#include <string>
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
  return wait_until([&] { return lines_with(capture, target, part).size() >= count; }, limit);
}

}  // namespace quibex::engine::test
