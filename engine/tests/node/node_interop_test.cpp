// A whole node against the JavaScript reference peer: it reaches its seed at start, and the
// reference probe fetches a chunk from its storage folder.
#include "engine/tests/node/node_fixture.hpp"

#include "engine/hash/blake3.hpp"
#include "testing/reference_peer.hpp"
#include "testing/require_reference_peer.hpp"

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;

TEST_F(NodeTest, ReachesTheReferenceSeedAndServesTheProbe) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed;
  auto node = start("node", {seed.addr()});
  auto opened = seed.wait_for_event("connection_open", 15s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)["peer"], node.node.peer_id.to_string()) << opened->dump();

  const auto chunk = random_bytes(262'144);
  const auto id = hash::to_hex(hash::blake3(chunk));
  store_chunk("node", id, chunk);
  const auto probe = quibex::testing::run_probe({"chunk", node.address(), "--id", id}, 60s);
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  const auto result = probe.json();
  EXPECT_EQ(result["response"]["found"], true) << probe.output;
  EXPECT_EQ(result["response"]["data"]["bytes"], 262'144);
  EXPECT_EQ(result["response"]["data"]["blake3"], id);
}

}  // namespace
}  // namespace quibex::engine::test
