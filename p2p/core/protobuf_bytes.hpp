#pragma once
// Protobuf keeps `bytes` fields in std::string; these move them to and from our byte vectors.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p {

inline std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::uint8_t> as_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace quibex::p2p
