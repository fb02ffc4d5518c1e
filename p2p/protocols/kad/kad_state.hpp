#pragma once
// The Kademlia behaviour's shared state, held by the behaviour and by every coroutine it
// spawns. Only touched on the swarm's strand; `alive` turns false when the behaviour goes.

#include "p2p/core/address_book.hpp"
#include "p2p/protocols/kad/kad_config.hpp"
#include "p2p/protocols/kad/kad_event.hpp"
#include "p2p/protocols/kad/memory_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quibex::p2p::kad::detail {

// A coroutine waiting for a connection to a peer.
struct ConnectionWaiter {
  explicit ConnectionWaiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
  std::optional<ConnectionId> connection;  // set when one is established
};

struct ConnectionInfo {
  PeerId peer;
  ConnectedPoint endpoint;
  std::size_t outstanding = 0;  // our requests under way on it
};

// One query's event counter and time limit.
struct QueryContext {
  QueryId id;
  Clock::time_point deadline;  // set when the query starts
  std::size_t steps = 0;
};

struct State : std::enable_shared_from_this<State> {
  explicit State(Config c) : config(std::move(c)) {}

  Config config;
  SwarmContext* context = nullptr;
  bool alive = true;
  std::optional<PeerId> local;
  std::optional<MemoryStore> store;
  std::optional<RoutingTable> table;
  Mode mode = Mode::Client;
  std::vector<Multiaddr> external_addresses;
  bool bootstrapped_once = false;
  std::uint64_t next_query = 1;
  std::unordered_map<ConnectionId, ConnectionInfo> connections;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<ConnectionWaiter>>> waiters;
  // Addresses that peers told us about other peers, for dials of peers outside the table.
  AddressBook learned;
  std::unique_ptr<boost::asio::steady_timer> maintenance;
  std::deque<std::variant<Event, SwarmAction>> queue;

  void report(std::variant<Event, SwarmAction> item) {
    queue.push_back(std::move(item));
    context->wake();
  }
  QueryContext new_query() {
    return QueryContext{QueryId{next_query++}, Clock::time_point::max(), 0};
  }
  void progress(QueryContext& query, QueryResult result, bool last) {
    ++query.steps;
    report(Event(OutboundQueryProgressed{query.id, std::move(result), ProgressStep{query.steps, last}}));
  }
  // Adds the peer (and address) to the routing table and reports a change.
  void add_to_table(const PeerId& peer, const std::optional<Multiaddr>& address);
  void learn(const KadPeer& peer);
  std::vector<Multiaddr> known_addresses(const PeerId& peer) const;
  // Starts a bootstrap query; set by the behaviour.
  std::function<void(State&)> start_bootstrap;
  // What this node tells others about itself as a provider.
  std::vector<Multiaddr> own_addresses() const;
  // The table's entries closest to `key` as wire peers, leaving out `exclude`.
  std::vector<KadPeer> closer_peers(const Key& key, const std::optional<PeerId>& exclude) const;
};

}  // namespace quibex::p2p::kad::detail
