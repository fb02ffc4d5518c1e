#pragma once
// The commands of the command channel between every DhtClient clone and the network loop.
// Each carries the sending half of a one-shot reply as its last field; the loop answers
// exactly once or drops it. The variant's index is the command's tag.

#include "common/async/oneshot.hpp"
#include "engine/engine_error.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::engine {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using Reply = async::OneshotSender<EngineResult<T>>;

struct PutRecord {
  Bytes key;
  Bytes value;
  Reply<void> reply;
};

struct GetRecord {
  Bytes key;
  Reply<std::optional<Bytes>> reply;
};

struct Publish {
  std::string topic;
  Bytes data;
  Reply<void> reply;
};

struct RequestChunk {
  std::string chunk_id;
  p2p::PeerId peer;
  Reply<Bytes> reply;
};

struct Announce {
  std::string chunk_id;
  Reply<void> reply;
};

struct FindProviders {
  std::string chunk_id;
  Reply<std::vector<p2p::PeerId>> reply;
};

struct EnsureConnected {
  p2p::PeerId peer;
  Reply<void> reply;
};

struct WaitForIdentify {
  p2p::PeerId peer;
  Reply<void> reply;
};

using DhtCommand = std::variant<PutRecord, GetRecord, Publish, RequestChunk, Announce, FindProviders,
                                EnsureConnected, WaitForIdentify>;

// Room for this many unread commands before senders wait.
inline constexpr std::size_t kCommandChannelCapacity = 64;

}  // namespace quibex::engine
