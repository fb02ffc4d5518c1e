#pragma once
// A swarm as a behaviour sees it, driven by hand: substreams it opens are memory pipes whose
// far ends the test takes, and dials are recorded, not made (the test reports their outcome).

#include "p2p/core/memory_pipe.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quibex::p2p::test {

class FakeSwarmContext final : public SwarmContext {
 public:
  // The far end of a substream the behaviour opened.
  struct Opened {
    ConnectionId connection;
    std::string protocol;
    std::unique_ptr<ByteStream> remote;
  };

  explicit FakeSwarmContext(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::any_io_executor executor() const override { return executor_; }
  const PeerId& local_peer_id() const override { return peer_; }
  const PublicKey& local_public_key() const override { return key_.public_key(); }
  void wake() override { ++wakes; }

  boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream(
      ConnectionId connection, std::vector<std::string> protocols) override {
    if (protocols.empty()) co_return fail(OpenStreamError{});
    auto [local, remote] = make_memory_pipe();
    opened.push_back(Opened{connection, protocols.front(), std::move(remote)});
    co_return std::make_unique<SwarmStream>(std::move(local), protocols.front(), KeepAliveToken{});
  }

  Result<ConnectionId, DialError> dial(DialOpts opts) override {
    dials.push_back(std::move(opts));
    dial_times.push_back(std::chrono::steady_clock::now());
    if (refuse_dials) return fail(DialError{DialError::Kind::NoAddresses});
    return ConnectionId{next_connection++};
  }

  std::vector<Multiaddr> listen_addresses() const override { return listen; }
  std::vector<Multiaddr> external_addresses() const override { return external; }
  std::vector<std::string> supported_protocols() const override { return {}; }
  std::vector<ConnectionId> connections_to(const PeerId&) const override { return {}; }

  // A substream arriving from the remote: the behaviour's end, and the test's end.
  static std::pair<std::unique_ptr<SwarmStream>, std::unique_ptr<ByteStream>> inbound_pair(std::string protocol) {
    auto [local, remote] = make_memory_pipe();
    return {std::make_unique<SwarmStream>(std::move(local), std::move(protocol), KeepAliveToken{}), std::move(remote)};
  }

  std::vector<DialOpts> dials;
  std::vector<std::chrono::steady_clock::time_point> dial_times;
  std::deque<Opened> opened;
  std::vector<Multiaddr> listen;
  std::vector<Multiaddr> external;
  bool refuse_dials = false;
  std::size_t wakes = 0;
  std::uint64_t next_connection = 100;

 private:
  boost::asio::any_io_executor executor_;
  Keypair key_ = Keypair::generate_ed25519();
  PeerId peer_ = PeerId::from_public_key(key_.public_key());
};

}  // namespace quibex::p2p::test
