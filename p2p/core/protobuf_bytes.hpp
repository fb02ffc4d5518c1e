#pragma once
// Protobuf keeps `bytes` fields in std::string; these move them to and from our byte vectors.
// Parsing goes through parse_message, for every message that comes from a remote.

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p {

inline std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::uint8_t> as_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// False for bytes that are no such message, or lack one of its required fields. Protobuf's own
// check of required fields writes to stderr, so a remote could fill our output with malformed
// messages; this one is silent.
inline bool parse_message(google::protobuf::MessageLite& message, std::span<const std::uint8_t> bytes) {
  return message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) && message.IsInitialized();
}

}  // namespace quibex::p2p
