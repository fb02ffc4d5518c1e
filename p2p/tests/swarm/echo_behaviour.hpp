#pragma once
// A behaviour for swarm tests: echoes every substream of its protocol back to the sender,
// remembers what the swarm told it, and keeps connections alive on request.

#include "common/async/spawn.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p::test {

class EchoBehaviour : public NetworkBehaviour {
 public:
  static constexpr std::string_view kProtocol = "/test/echo/1.0.0";
  struct Event {};

  void attach(SwarmContext& context) override { context_ = &context; }
  std::vector<std::string> inbound_protocols(ConnectionId) const override { return {std::string(kProtocol)}; }
  void on_inbound_stream(InboundStream inbound) override {
    async::spawn_detached(context_->executor(), echo(std::move(inbound.stream)), "echo");
  }
  void on_swarm_event(const FromSwarm& event) override { heard.push_back(event.index()); }
  bool keep_alive(ConnectionId) const override { return keep_connections_alive.load(); }
  PollResult<Event> poll() { return std::nullopt; }

  SwarmContext& context() { return *context_; }

  std::vector<std::size_t> heard;  // FromSwarm alternatives in order; strand only
  std::atomic<bool> keep_connections_alive{false};

 private:
  static boost::asio::awaitable<void> echo(std::unique_ptr<SwarmStream> stream) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    try {
      for (;;) {
        const auto read = co_await stream->read_some(buffer);
        if (read == 0) break;
        co_await stream->write_all(std::span(buffer.data(), read));
      }
      co_await stream->close_write();
    } catch (const std::exception&) {
      // The other side reset the stream; nothing to echo to.
    }
  }

  SwarmContext* context_ = nullptr;
};

}  // namespace quibex::p2p::test
