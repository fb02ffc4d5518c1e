/*
 * Writes a node's statistics as one compact JSON object, with the keys in a fixed order and every
 * key present, even when its value is empty or zero.
 */
#include "engine/records/node_stats.hpp"

#include "engine/records/json_writer.hpp"

namespace quibex::engine {

std::string serialize_node_stats(const NodeStats& stats) {
  JsonWriter writer(JsonForm::Compact);
  writer.begin_object();
  writer.key("peer_id").string(stats.peer_id);
  writer.key("storage_quota_bytes").number(stats.storage_quota_bytes);
  writer.key("storage_used_bytes").number(stats.storage_used_bytes);
  writer.key("files_shared").number(stats.files_shared);
  writer.end_object();
  return writer.take();
}

}  // namespace quibex::engine
