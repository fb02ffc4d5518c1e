/*
 * Checks the exact compact text of node statistics, with an empty and a quoted peer_id, zero
 * counts, and the largest 64-bit quota and 32-bit file count.
 */
#include "engine/records/node_stats.hpp"

#include <gtest/gtest.h>

namespace quibex::engine {
namespace {

TEST(NodeStatsRecord, WrittenCompactInDeclarationOrder) {
  EXPECT_EQ(serialize_node_stats({"", 2147483648u, 0, 0}),
            R"({"peer_id":"","storage_quota_bytes":2147483648,"storage_used_bytes":0,"files_shared":0})");
  EXPECT_EQ(serialize_node_stats({"12D3Koo\"W", 18446744073709551615u, 7, 4294967295u}),
            R"({"peer_id":"12D3Koo\"W","storage_quota_bytes":18446744073709551615,"storage_used_bytes":7,)"
            R"("files_shared":4294967295})");
}

}  // namespace
}  // namespace quibex::engine
