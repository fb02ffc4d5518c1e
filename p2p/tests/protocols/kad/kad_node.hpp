#pragma once
// Kademlia swarms under test: nodes on 127.0.0.1 with short time limits, queries started on a
// node's strand, and their outcomes awaited.

#include "p2p/protocols/kad/kad_behaviour.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <chrono>
#include <memory>
#include <vector>

// GCC 12 sees Asio's recycling allocator for coroutine frames inlined into these tests' bodies
// and takes its sized delete for a mismatch; the frames are allocated and freed by one pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quibex::p2p::test {

using KadNode = TestNode<kad::Behaviour>;
using KadSwarm = Swarm<kad::Behaviour>;

inline kad::Config fast_kad_config() {
  kad::Config config;
  config.query_timeout = std::chrono::seconds(8);
  config.request_timeout = std::chrono::seconds(3);
  return config;
}

inline std::unique_ptr<KadNode> kad_node(boost::asio::any_io_executor pool, kad::Config config = fast_kad_config()) {
  return std::make_unique<KadNode>(pool, fast_swarm_config(), std::make_unique<kad::Behaviour>(std::move(config)));
}

// Runs `step(behaviour)` on the node's strand.
template <class Step>
auto on_kad(KadNode& node, Step step) -> boost::asio::awaitable<decltype(step(std::declval<kad::Behaviour&>()))> {
  auto wrapped = [step = std::move(step)](KadSwarm& swarm) mutable { return step(swarm.behaviour()); };
  auto result = co_await on_node(node, std::move(wrapped));
  co_return result;
}

// Puts `address` of `peer` into the node's routing table.
inline boost::asio::awaitable<void> add_address(KadNode& node, PeerId peer, Multiaddr address) {
  auto add = [&](kad::Behaviour& kad) {
    kad.add_address(peer, address);
    return true;
  };
  co_await on_kad(node, add);
}

// The event of the query that is its last, or (with `last` false) its first.
inline boost::asio::awaitable<kad::OutboundQueryProgressed> query_event(
    KadNode& node, kad::QueryId id, bool last = true, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto of_query = [id, last](const kad::OutboundQueryProgressed& event) {
    return event.id == id && (!last || event.step.last);
  };
  auto found = co_await wait_event<kad::OutboundQueryProgressed>(node, of_query, limit);
  co_return found;
}

template <class R>
const R& result_as(const kad::OutboundQueryProgressed& event) {
  const R* result = std::get_if<R>(&event.result);
  if (result == nullptr) throw std::runtime_error("unexpected query result " + kad::debug(event.result));
  return *result;
}

// Listening nodes; servers get their listen address as a confirmed external address.
struct KadCluster {
  std::vector<std::unique_ptr<KadNode>> nodes;
  std::vector<Multiaddr> addresses;

  boost::asio::awaitable<void> start(std::size_t count, bool servers, kad::Config config = fast_kad_config()) {
    auto pool = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < count; ++i) {
      nodes.push_back(kad_node(pool, config));
      auto address = co_await nodes.back()->listen();
      addresses.push_back(address);
      if (servers) {
        auto confirm = [address](KadSwarm& swarm) {
          swarm.add_external_address(address);
          return true;
        };
        co_await on_node(*nodes.back(), confirm);
      }
    }
  }

  // Every node learns the first node's address and the first learns theirs (as Identify would
  // report them), then every other node bootstraps and waits for the outcome.
  boost::asio::awaitable<void> join_through_first() {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      co_await add_address(*nodes[i], nodes[0]->peer_id(), addresses[0]);
      co_await add_address(*nodes[0], nodes[i]->peer_id(), addresses[i]);
    }
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      auto id = co_await on_kad(*nodes[i], [](kad::Behaviour& kad) { return kad.bootstrap(); });
      co_await query_event(*nodes[i], id);
    }
  }
};

}  // namespace quibex::p2p::test
