#pragma once
// The AutoNAT behaviour's state, shared with the coroutines that serve and make probes. Every
// member is touched on the swarm's strand only; `alive` turns false when the behaviour goes.

#include "common/result.hpp"
#include "p2p/core/exchange_within.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/autonat/autonat_behaviour.hpp"
#include "p2p/protocols/observed_addresses.hpp"
#include "p2p/swarm/dial_outcomes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quibex::p2p::autonat::detail {

// Observed addresses kept to probe, the oldest forgotten first.
inline constexpr std::size_t kMaxCandidates = 16;

using Clock = std::chrono::steady_clock;
using Item = std::variant<Behaviour::Event, SwarmAction>;

struct KnownConnection {
  PeerId peer;
  ConnectedPoint endpoint;
};

// The server's decision about a request: the addresses to dial, or why none.
struct Verdict {
  std::vector<Multiaddr> addresses;
  ResponseError error = ResponseError::DialRefused;
  std::string text;
};

struct State {
  State(PeerId local_peer, Config c) : local(std::move(local_peer)), config(std::move(c)) {}

  PeerId local;
  Config config;
  SwarmContext* context = nullptr;
  bool alive = true;
  std::unordered_map<ConnectionId, KnownConnection> connections;
  std::deque<Item> queue;
  std::uint64_t next_probe = 1;

  // Server side.
  DialOutcomes dial_backs;
  std::deque<std::pair<Clock::time_point, PeerId>> accepted;  // within throttle_clients_period

  // Client side.
  NatStatus status;
  std::size_t confidence = 0;
  ObservedAddresses candidates{kMaxCandidates};
  std::unordered_map<PeerId, Clock::time_point> last_asked;
  std::optional<boost::asio::steady_timer> schedule;
  std::mt19937_64 random{std::random_device{}()};

  void report(Item item) {
    queue.push_back(std::move(item));
    context->wake();
  }
  ProbeId new_probe_id() { return ProbeId{next_probe++}; }

  // Server side (autonat_server.cpp).
  Verdict judge(const PeerId& peer, ConnectionId connection, const DialRequest& request);

  // Client side (autonat_client.cpp).
  void add_candidate(const Multiaddr& address) { candidates.add(address); }
  std::vector<Multiaddr> probe_addresses() const;
  std::optional<std::pair<PeerId, ConnectionId>> pick_server();
  void take_status(NatStatus reported);
};

// Runs one stream exchange within `limit`; a failure or the time-out comes back as text.
template <class T>
boost::asio::awaitable<Result<T, std::string>> within(boost::asio::awaitable<T> task, Clock::duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return exchange_within(std::move(task), limit, "timed out after " + std::to_string(seconds) + "s");
}

boost::asio::awaitable<void> serve(std::shared_ptr<State> state, InboundStream inbound);
boost::asio::awaitable<void> run_client(std::shared_ptr<State> state);

}  // namespace quibex::p2p::autonat::detail
