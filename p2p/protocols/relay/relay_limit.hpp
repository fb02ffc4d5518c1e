#pragma once
// What a relay allows one relayed connection: how long it may last and how many bytes may cross
// it in each direction. A missing value, or 0, means no limit of that kind.

#include <cstdint>
#include <optional>

namespace quibex::p2p::relay {

struct Limit {
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::uint64_t> data_bytes;
  bool operator==(const Limit&) const = default;
};

}  // namespace quibex::p2p::relay
