#pragma once
// The statistics a node publishes about itself. Written only: no node reads them back.

#include <cstdint>
#include <string>

namespace quibex::engine {

struct NodeStats {
  // Empty while the node has no identifier yet.
  std::string peer_id;
  std::uint64_t storage_quota_bytes = 0;
  std::uint64_t storage_used_bytes = 0;
  std::uint32_t files_shared = 0;
};

// Compact form.
std::string serialize_node_stats(const NodeStats& stats);

}  // namespace quibex::engine
