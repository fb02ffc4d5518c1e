#pragma once
// The messages of the gossip chunk fall-back, tagged by the member "t": "req" or "resp".

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quibex::engine {

struct WireMsg {
  struct ChunkReq {
    // Peer identifier of the node that wants the chunk.
    std::string from;
    std::string chunk;
    bool operator==(const ChunkReq&) const = default;
  };
  struct ChunkResp {
    // The requester, copied from the request's `from`.
    std::string to;
    std::string chunk;
    bool ok = false;
    // The chunk's bytes in padded standard Base64.
    std::optional<std::string> data_b64;
    std::optional<std::string> err;
    bool operator==(const ChunkResp&) const = default;
  };

  std::variant<ChunkReq, ChunkResp> value;

  bool operator==(const WireMsg&) const = default;
};

// Compact form; every key is written, an absent optional value as null.
std::string serialize_wire_msg(const WireMsg& message);
Result<WireMsg, std::string> deserialize_wire_msg(std::string_view bytes);

}  // namespace quibex::engine
