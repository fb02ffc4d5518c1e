/*
 * Builds swarm nodes around the rendezvous client and wraps the client's calls as coroutines. Each
 * step is packed into a lambda that on_node runs with the node's swarm, and the lambda's result
 * comes back to the awaiting test. The lambdas capture copies of their arguments, so they do not
 * depend on the caller's variables. A test makes a node, connects it to a point, and then
 * registers or discovers there.
 */
#pragma once
// A swarm whose only behaviour is the rendezvous client, signing with the swarm's own key, and
// the steps the tests take with it.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/protocols/rendezvous/rendezvous_client.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quibex::p2p::test {

using RdvBehaviour = rendezvous::Behaviour;
using RdvNode = TestNode<RdvBehaviour>;

inline std::unique_ptr<RdvNode> rendezvous_node(boost::asio::any_io_executor pool) {
  auto key = Keypair::generate_ed25519();
  // The behaviour gets the key before the last line moves it into the node; the other way round it
  // would be handed a moved-from key.
  auto behaviour = std::make_unique<RdvBehaviour>(key);
  return std::make_unique<RdvNode>(std::move(pool), fast_swarm_config(), std::move(behaviour), std::move(key));
}

// For names known to fit the length limit: a refused name leaves no value to take.
inline rendezvous::Namespace rdv_namespace(std::string text) { return rendezvous::Namespace::make(std::move(text)).value(); }

// Dials `address` (with its /p2p/ part) and waits for the connection.
inline boost::asio::awaitable<void> connect_to(RdvNode& node, Multiaddr address) {
  const PeerId remote = address.peer_id().value();
  auto dial = [address](Swarm<RdvBehaviour>& swarm) { return swarm.dial(DialOpts::to_address(address)).has_value(); };
  auto started = co_await on_node(node, std::move(dial));
  // Without this a refused dial would leave the test waiting for a connection that never comes.
  if (!started) throw std::runtime_error("dial refused");
  // Filters by peer, so a connection to somebody else does not end the wait.
  auto to_remote = [remote](const ConnectionEstablished& event) { return event.peer == remote; };
  co_await node.wait_for<ConnectionEstablished>(std::move(to_remote));
}

inline boost::asio::awaitable<void> add_external_address(RdvNode& node, Multiaddr address) {
  auto add = [address](Swarm<RdvBehaviour>& swarm) {
    swarm.add_external_address(address);
    return true;
  };
  co_await on_node(node, std::move(add));
}

inline boost::asio::awaitable<Result<void, rendezvous::RegisterError>> register_at(
    RdvNode& node, rendezvous::Namespace ns, PeerId point, std::optional<std::uint64_t> ttl) {
  auto step = [ns, point, ttl](Swarm<RdvBehaviour>& swarm) { return swarm.behaviour().register_at(ns, point, ttl); };
  auto result = co_await on_node(node, std::move(step));
  co_return result;
}

inline boost::asio::awaitable<void> discover(RdvNode& node, std::optional<rendezvous::Namespace> ns, PeerId point,
                                             std::optional<rendezvous::Cookie> cookie = std::nullopt,
                                             std::optional<std::uint64_t> limit = std::nullopt) {
  auto step = [ns, point, cookie, limit](Swarm<RdvBehaviour>& swarm) {
    // The argument order differs from this helper's own: here the point comes last, after cookie
    // and limit.
    swarm.behaviour().discover(ns, cookie, limit, point);
    return true;
  };
  co_await on_node(node, std::move(step));
}

// The addresses the client offers for a dial of `peer` that names none itself.
inline boost::asio::awaitable<std::vector<Multiaddr>> offered_addresses(RdvNode& node, PeerId peer) {
  auto step = [peer](Swarm<RdvBehaviour>& swarm) {
    // A refusal from the client becomes an empty list, so a test cannot tell it from having no
    // addresses to offer.
    auto offered = swarm.behaviour().extra_dial_addresses(ConnectionId{}, peer, {}, Endpoint::Dialer);
    return offered ? std::move(offered).value() : std::vector<Multiaddr>{};
  };
  auto offered = co_await on_node(node, std::move(step));
  co_return offered;
}

}  // namespace quibex::p2p::test
