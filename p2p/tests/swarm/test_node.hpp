#pragma once
// A swarm under test whose every event is recorded; the test body (on the run time's other
// threads) reaches it through run() and wait_for().

#include "common/async/time.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/swarm/swarm_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibex::p2p::test {

inline SwarmConfig fast_swarm_config() {
  SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(30);
  config.upgrade_timeout = std::chrono::seconds(5);
  config.negotiation_timeout = std::chrono::seconds(5);
  return config;
}

template <class B>
class TestNode {
 public:
  using Event = typename Swarm<B>::Event;

  TestNode(boost::asio::any_io_executor pool, SwarmConfig config = fast_swarm_config(),
           std::unique_ptr<B> behaviour = std::make_unique<B>(), Keypair key = Keypair::generate_ed25519())
      : driver_(std::make_unique<Swarm<B>>(std::move(key), pool, std::move(config), std::move(behaviour)),
                [this](Swarm<B>&, Event event) {
                  std::lock_guard lock(mutex_);
                  events_.push_back(std::move(event));
                }),
        peer_id_(driver_.local_peer_id()) {}

  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const PeerId& peer_id() const { return peer_id_; }

  // Runs `step(swarm)` on the swarm's strand and returns its result.
  template <class Step>
  auto run(Step step) {
    return driver_.run(std::move(step));
  }

  // Runs the coroutine `step(swarm)` on the swarm's strand and returns its result.
  template <class Step>
  auto run_task(Step step) {
    return driver_.run_task(std::move(step));
  }

  // Listens on `address` and returns the first listen address it reports.
  boost::asio::awaitable<Multiaddr> listen(std::string address = "/ip4/127.0.0.1/tcp/0") {
    auto parsed = Multiaddr::parse(address);
    if (!parsed) throw std::runtime_error("bad address " + address);
    auto listening = co_await run([&](Swarm<B>& swarm) { return swarm.listen_on(*parsed).has_value(); });
    if (!listening) throw std::runtime_error("cannot listen on " + address);
    auto event = co_await wait_for<NewListenAddr>();
    co_return event.address;
  }

  // The address at which this node answers as itself.
  boost::asio::awaitable<Multiaddr> listen_with_peer_id() {
    auto address = co_await listen();
    co_return address.with(Component::p2p(peer_id_));
  }

  // The first recorded event of type T that satisfies `accept`, waiting up to `limit` for it.
  template <class T, class Accept = bool (*)(const T&)>
  boost::asio::awaitable<T> wait_for(Accept accept = [](const T&) { return true; },
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t seen = 0;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (; seen < events_.size(); ++seen) {
          if (const auto* event = std::get_if<T>(&events_[seen]); event && accept(*event)) {
            auto copy = *event;
            co_return copy;
          }
        }
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("event did not arrive in time");
      co_await async::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Every event recorded so far that satisfies `accept`.
  template <class T, class Accept = bool (*)(const T&)>
  std::vector<T> recorded(Accept accept = [](const T&) { return true; }) {
    std::lock_guard lock(mutex_);
    std::vector<T> found;
    for (const auto& event : events_) {
      if (const auto* typed = std::get_if<T>(&event); typed && accept(*typed)) found.push_back(*typed);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  // Last but one, so that it stops before the events it records into go.
  SwarmDriver<B> driver_;
  const PeerId peer_id_;
};

}  // namespace quibex::p2p::test
