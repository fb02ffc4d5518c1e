#pragma once
// A behaviour that does what a test tells it: it accepts the protocols it is given and hands
// their inbound streams to the test's handler, and lets the test open streams itself. It
// plays the remote that misbehaves (a wrong key, a silent ping) or that speaks a protocol by
// hand. It keeps its connections alive unless told otherwise.

#include "common/async/spawn.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quibex::p2p::test {

class ScriptedBehaviour final : public NetworkBehaviour {
 public:
  struct Event {};
  using Handler = std::function<boost::asio::awaitable<void>(InboundStream)>;

  ScriptedBehaviour(std::vector<std::string> protocols, Handler handler)
      : protocols_(std::move(protocols)), handler_(std::move(handler)) {}

  // One that accepts no protocol at all.
  static std::unique_ptr<ScriptedBehaviour> mute() {
    return std::make_unique<ScriptedBehaviour>(std::vector<std::string>{},
                                               [](InboundStream) -> boost::asio::awaitable<void> { co_return; });
  }

  void attach(SwarmContext& context) override { context_ = &context; }
  std::vector<std::string> inbound_protocols(ConnectionId) const override { return protocols_; }
  void on_inbound_stream(InboundStream inbound) override {
    async::spawn_detached(context_->executor(), handler_(std::move(inbound)), "scripted stream");
  }
  bool keep_alive(ConnectionId) const override { return keep_connections_alive.load(); }
  PollResult<Event> poll() { return std::nullopt; }

  SwarmContext& context() { return *context_; }
  std::atomic<bool> keep_connections_alive{true};

 private:
  std::vector<std::string> protocols_;
  Handler handler_;
  SwarmContext* context_ = nullptr;
};

using ScriptedNode = TestNode<ScriptedBehaviour>;

}  // namespace quibex::p2p::test
