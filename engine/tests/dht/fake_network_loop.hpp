#pragma once
// A stand-in for the network loop: it takes every command off a real command channel and
// hands it to the test's script, which answers, keeps or drops the reply.

#include "common/async/runtime.hpp"
#include "engine/dht/dht_client.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quibex::engine::testing {

inline std::shared_ptr<const Timings> fast_timings(double speedup = 100.0) {
  auto timings = std::make_shared<Timings>();
  timings->speedup = speedup;
  return timings;
}

inline p2p::PeerId random_peer() { return p2p::PeerId::from_public_key(p2p::Keypair::generate_ed25519().public_key()); }

class FakeNetworkLoop {
 public:
  using Script = std::function<void(DhtCommand&&)>;

  FakeNetworkLoop(async::Runtime& runtime, Script script, std::shared_ptr<const Timings> timings = fast_timings())
      : client_(nullptr) {
    auto [sender, receiver] = async::make_channel<DhtCommand>(kCommandChannelCapacity);
    client_ = std::make_unique<DhtClient>(std::move(sender), std::move(timings));
    receiver_ = std::make_shared<async::Receiver<DhtCommand>>(std::move(receiver));
    if (script) start(runtime, std::move(script));
  }

  const DhtClient& client() const { return *client_; }
  std::shared_ptr<async::Receiver<DhtCommand>> receiver() const { return receiver_; }

  // The loop is gone: every later send fails.
  void close() { receiver_->reset(); }

  // Keeps a reply sender alive without answering, so that the caller's own limit decides.
  template <class Command>
  void hold(Command&& command) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::make_shared<std::decay_t<Command>>(std::forward<Command>(command)));
  }

 private:
  void start(async::Runtime& runtime, Script script) {
    boost::asio::co_spawn(
        runtime.executor(),
        [receiver = receiver_, script = std::move(script)]() -> boost::asio::awaitable<void> {
          while (auto command = co_await receiver->async_receive(boost::asio::use_awaitable)) script(std::move(*command));
        },
        boost::asio::detached);
  }

  std::unique_ptr<DhtClient> client_;
  std::shared_ptr<async::Receiver<DhtCommand>> receiver_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace quibex::engine::testing
