#pragma once
// The swarm's own coroutines. Each holds the shared state and stops touching it once the
// swarm is gone (`stopped`).

#include "p2p/swarm/swarm_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quibex::p2p::detail {

// Tries the addresses (each must have a transport), up to the configured number at a time;
// the first secured, multiplexed connection to the right peer gives Established. When all
// fail, DialFailed lists each address's error in the order given (a dial of one address that
// reached another peer fails with WrongPeerId or LocalPeerId).
void start_dial(const std::shared_ptr<SwarmState>& state, ConnectionId id, std::optional<PeerId> peer,
                std::vector<Multiaddr> addresses, Endpoint role);

// Reports what the listener says and upgrades every connection it accepts.
boost::asio::awaitable<void> run_listener(std::shared_ptr<SwarmState> state, ListenerId id,
                                          std::shared_ptr<Listener> listener);

// Starts the tasks of a connection that was just reported: accepting its substreams and
// closing it when idle.
void start_connection_tasks(const std::shared_ptr<SwarmState>& state, const std::shared_ptr<Connection>& connection);

}  // namespace quibex::p2p::detail
