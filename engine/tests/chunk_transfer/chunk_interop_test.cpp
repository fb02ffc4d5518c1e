// Chunk exchanges with the JavaScript reference peer over TCP on 127.0.0.1, in both directions:
// our swarm fetches from the seed's chunk server, and the probe fetches from ours.

#include "engine/tests/chunk_transfer/chunk_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::pattern;
using p2p::test::run_async;

TEST(ChunkInterop, FetchesChunksFromTheReferencePeer) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  TempDir dir;
  const auto chunk = pattern(kChunkSize, 42);
  const auto id = dir.store_chunk(chunk);
  quibex::testing::ReferencePeer seed({"--chunk-dir", dir.path().string()});
  const auto seed_id = p2p::PeerId::parse(seed.peer_id());
  const auto seed_address = p2p::Multiaddr::parse(seed.addr());
  ASSERT_TRUE(seed_id && seed_address) << seed.addr();

  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    ChunkNode node(pool, chunk_protocols(), chunk_config());
    const auto peer = *seed_id;
    const auto address = *seed_address;
    auto learn = [peer, address](auto& swarm) {
      swarm.behaviour().add_address(peer, address);
      return true;
    };
    co_await node.run(std::move(learn));

    // Dialled by its peer id, through the address the behaviour knows.
    co_await node.send(peer, ChunkRequest(id));
    auto stored = co_await node.next_response();
    EXPECT_TRUE(stored.response.found);
    EXPECT_EQ(stored.response.data, chunk);
    EXPECT_FALSE(stored.response.error.has_value());

    co_await node.send(peer, ChunkRequest(std::string(64, '0')));
    auto missing = co_await node.next_response();
    EXPECT_FALSE(missing.response.found);
    EXPECT_TRUE(missing.response.data.empty());
    EXPECT_EQ(missing.response.error, "chunk not found");
    EXPECT_EQ(node.pending_events(), 0u);
  });

  auto served = seed.wait_for_event("chunk_request", 5s);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ((*served)["framing"], "u32be");
  EXPECT_EQ((*served)["found"], true);
  EXPECT_EQ((*served)["bytes"], kChunkSize);
}

TEST(ChunkInterop, ReferenceProbeFetchesAChunkWeServe) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  TempDir dir;
  const auto chunk = pattern(kChunkSize, 7);
  const auto id = dir.store_chunk(chunk);

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        ChunkNode node(pool, chunk_protocols(), chunk_config(), serve_from(dir.path()));
        const auto address = co_await node.listen();

        // The probe runs to its end here, on one of the run time's threads; the swarm carries
        // on on the others.
        const auto probe = quibex::testing::run_probe({"chunk", address.to_string(), "--id", id}, 60s);
        EXPECT_EQ(probe.exit_code, 0) << probe.output;
        const auto result = probe.json();
        EXPECT_EQ(result["ok"], true) << probe.output;
        EXPECT_EQ(result["framing"], "u32be");
        const auto& response = result["response"];
        EXPECT_EQ(response["found"], true) << probe.output;
        EXPECT_EQ(response["data"]["bytes"], kChunkSize);
        EXPECT_EQ(response["data"]["blake3"], id);
        EXPECT_EQ(response["error"], nullptr);

        EXPECT_EQ(result["response_len"], 262'169);  // the body of a full chunk's frame
        co_await node.next<rr::event::ResponseSent>();
      },
      4, std::chrono::seconds(90));
}

}  // namespace
}  // namespace quibex::engine::test
