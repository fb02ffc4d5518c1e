// The chunk codec on the request-response layer between two swarms over TCP on 127.0.0.1.

#include "engine/tests/chunk_transfer/chunk_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quibex::engine::test {
namespace {

namespace asio = boost::asio;
using p2p::test::pattern;
using p2p::test::run_async;

TEST(ChunkTransfer, HundredConcurrentFullChunksOnOneConnectionArriveIntact) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // Every chunk differs, so a response delivered under the wrong request shows.
    std::map<std::string, Bytes> chunks;
    for (std::uint32_t i = 0; i < kChunkMaxConcurrentStreams; ++i) {
      auto data = pattern(kChunkSize, i + 1);
      chunks.emplace(chunk_id_of(data), std::move(data));
    }
    ChunkNode::Responder from_memory = [&chunks](ChunkNode::Behaviour& behaviour, const p2p::PeerId&,
                                                 ChunkNode::RequestMessage message) {
      const auto& data = chunks.at(message.request.chunk_id);
      (void)behaviour.send_response(std::move(message.channel), ChunkResponse(true, data, std::nullopt));
    };
    ChunkNode client(pool, chunk_protocols(), chunk_config());
    ChunkNode server(pool, chunk_protocols(), chunk_config(), from_memory);
    const auto connection = co_await client.connect(server);

    std::map<rr::OutboundRequestId, std::string> asked;
    for (const auto& [id, data] : chunks) {
      const auto request_id = co_await client.send(server.peer_id(), ChunkRequest(id));
      asked.emplace(request_id, id);
    }
    std::set<std::string> received;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto message = co_await client.next<ChunkNode::Message>();
      EXPECT_EQ(message.connection, connection);
      auto* answer = std::get_if<ChunkNode::ResponseMessage>(&message.message);
      if (answer == nullptr || asked.count(answer->request_id) == 0) {
        ADD_FAILURE() << "not the response to an outstanding request";
        co_return;
      }
      const auto& id = asked.at(answer->request_id);
      EXPECT_TRUE(answer->response.found);
      EXPECT_EQ(answer->response.data.size(), kChunkSize);
      EXPECT_EQ(chunk_id_of(answer->response.data), id);
      received.insert(id);
    }
    EXPECT_EQ(received.size(), chunks.size());
    EXPECT_EQ(client.count_network<p2p::ConnectionEstablished>(), 1u);
    EXPECT_EQ(client.pending_events(), 0u);  // no failures
  });
}

TEST(ChunkTransfer, CodecFailuresTravelAsCustomIoErrors) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // Over the response limit (its exact edge is the codec's tests' business), and more than
    // the receive window the asking side opens a stream with, so the server cannot finish
    // writing it before the asking side gives the stream up.
    ChunkNode::Responder oversized = [](ChunkNode::Behaviour& behaviour, const p2p::PeerId&,
                                        ChunkNode::RequestMessage message) {
      (void)behaviour.send_response(std::move(message.channel), ChunkResponse(true, Bytes(600'000, 7), std::nullopt));
    };
    ChunkNode client(pool, chunk_protocols(), chunk_config());
    ChunkNode server(pool, chunk_protocols(), chunk_config(), oversized);
    co_await client.connect(server);

    const auto too_large_response = co_await client.send(server.peer_id(), ChunkRequest(std::string(64, 'a')));
    auto failure = co_await client.next_outbound_failure(too_large_response);
    EXPECT_EQ(failure.error.debug(), R"(Io(Custom { kind: InvalidData, error: "response too large: 600025 > 307200" }))");
    // The writer does not check the limit, but the client stops reading after the length and
    // resets the stream, so the server cannot finish it.
    auto cut_off = co_await server.next<rr::event::InboundFailure>();
    EXPECT_EQ(cut_off.error.kind, rr::InboundFailure::Kind::Io) << cut_off.error.debug();

    // A 250-character id makes a request body of 262 bytes, which the server's reader refuses.
    const auto too_large_request = co_await client.send(server.peer_id(), ChunkRequest(std::string(250, 'a')));
    auto refused = co_await server.next<rr::event::InboundFailure>();
    EXPECT_EQ(refused.error.debug(), R"(Io(Custom { kind: InvalidData, error: "request too large: 262 > 256" }))");
    auto unanswered = co_await client.next_outbound_failure(too_large_request);
    EXPECT_EQ(unanswered.error.kind, rr::OutboundFailure::Kind::Io) << unanswered.error.debug();
  });
}

}  // namespace
}  // namespace quibex::engine::test
