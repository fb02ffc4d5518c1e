#pragma once
// The gossip topics every node follows, named once for the node that joins them and for the
// engine parts that publish on them.

#include <array>
#include <string_view>

namespace quibex::engine {

inline constexpr std::string_view kFilesTopic = "quibex-files";
inline constexpr std::string_view kChunkRequestTopic = "quibex-chunk-req";
inline constexpr std::string_view kChunkResponseTopic = "quibex-chunk-resp";
inline constexpr std::string_view kStatsTopic = "quibex-stats";

// In the order the node joins them.
inline constexpr std::array<std::string_view, 4> kGossipTopics{kFilesTopic, kChunkRequestTopic, kChunkResponseTopic,
                                                              kStatsTopic};

}  // namespace quibex::engine
