#pragma once
// The untyped part of a swarm: transports, listeners, dials, established connections and
// their substreams, the queue of what happened, and the one behaviour it drives. Swarm<B>
// (swarm.hpp) puts the behaviour's own event type on top.
//
// The owner's calls, the behaviour's calls and the swarm's own tasks run on one strand. Each
// connection has a strand of its own for its multiplexer and for the tasks that move its
// streams' bytes (connection_executor()).

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/connection_id.hpp"
#include "p2p/swarm/dial_error.hpp"
#include "p2p/swarm/dial_opts.hpp"
#include "p2p/swarm/swarm_config.hpp"
#include "p2p/swarm/swarm_events.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/transport/transport_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quibex::p2p {

// Every swarm event except the behaviour's own.
using NetworkEvent = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                                  OutgoingConnectionError, Dialing, NewListenAddr, ExpiredListenAddr, ListenerError,
                                  ListenerClosed, NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired,
                                  NewExternalAddrOfPeer>;

namespace detail {
struct SwarmState;
}

class SwarmCore final : public SwarmContext {
 public:
  // Attaches `behaviour`, which must outlive the core. TCP is the one transport to begin with.
  SwarmCore(Keypair identity, boost::asio::any_io_executor executor, SwarmConfig config, NetworkBehaviour& behaviour);
  // Closes every listener and connection; must run on the strand.
  ~SwarmCore() override;
  SwarmCore(const SwarmCore&) = delete;
  SwarmCore& operator=(const SwarmCore&) = delete;

  void add_transport(std::unique_ptr<Transport> transport);

  Result<ListenerId, TransportError> listen_on(const Multiaddr& address);
  bool remove_listener(ListenerId listener);
  // The port a listener took (see Listener::local_port); nothing for an unknown listener.
  std::optional<std::uint16_t> listener_port(ListenerId listener) const;
  // Starts a dial; its outcome arrives as ConnectionEstablished or OutgoingConnectionError.
  // A dial that cannot start is refused here (and the behaviour hears of it).
  Result<ConnectionId, DialError> dial(DialOpts opts) override;
  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  // Closes every connection to the peer; false when there was none.
  bool disconnect_peer(const PeerId& peer);
  bool close_connection(ConnectionId connection);
  // Addresses this node is known to be reachable at; the behaviour hears of each change.
  void add_external_address(const Multiaddr& address);
  void remove_external_address(const Multiaddr& address);
  // Carries out what the behaviour asked for in a poll.
  void apply(SwarmAction action);

  // The next thing that happened, or nothing for now.
  std::optional<NetworkEvent> poll_network();
  // Returns once a poll may find something new (the network or the behaviour woke it), or
  // at `deadline`.
  boost::asio::awaitable<void> wait(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // A wake-up for the owner's wait that any thread may call, also after the swarm is gone.
  std::function<void()> remote_waker() const;

  // SwarmContext
  boost::asio::any_io_executor executor() const override;
  boost::asio::any_io_executor connection_executor(ConnectionId connection) const override;
  const PeerId& local_peer_id() const override;
  const PublicKey& local_public_key() const override;
  void wake() override;
  boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream(
      ConnectionId connection, std::vector<std::string> protocols) override;
  boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream_lazily(
      ConnectionId connection, std::string protocol) override;
  std::vector<Multiaddr> listen_addresses() const override;
  std::vector<Multiaddr> external_addresses() const override;
  std::vector<std::string> supported_protocols() const override;
  std::vector<ConnectionId> connections_to(const PeerId& peer) const override;

 private:
  std::shared_ptr<detail::SwarmState> state_;
};

}  // namespace quibex::p2p
