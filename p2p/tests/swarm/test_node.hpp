#pragma once
// A swarm under test: it is driven on its own strand by a task that records every event, and
// the test body (on the run time's other threads) reaches it through run() and wait_for().

#include "common/async/time.hpp"
#include "p2p/swarm/swarm.hpp"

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
      : swarm_(std::make_unique<Swarm<B>>(std::move(key), pool, std::move(config), std::move(behaviour))),
        peer_id_(swarm_->local_peer_id()) {
    boost::asio::co_spawn(swarm_->executor(), drive(), boost::asio::detached);
  }

  // Stops the driver and drops the swarm on its strand; blocks a run-time thread briefly.
  ~TestNode() {
    if (!swarm_) return;
    boost::asio::co_spawn(swarm_->executor(), shut_down(), boost::asio::use_future).wait();
  }

  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const PeerId& peer_id() const { return peer_id_; }

  // Runs `step` on the swarm's strand and returns its result.
  template <class Step>
  auto run(Step step) -> boost::asio::awaitable<decltype(step(std::declval<Swarm<B>&>()))> {
    using R = decltype(step(std::declval<Swarm<B>&>()));
    auto task = [this, step = std::move(step)]() mutable -> boost::asio::awaitable<R> { co_return step(*swarm_); };
    auto result = co_await boost::asio::co_spawn(swarm_->executor(), task(), boost::asio::use_awaitable);
    co_await leave_strand();
    co_return result;
  }

  // Runs the coroutine `step(swarm)` on the swarm's strand and returns its result.
  template <class Step>
  auto run_task(Step step) -> decltype(step(std::declval<Swarm<B>&>())) {
    auto result = co_await boost::asio::co_spawn(swarm_->executor(), step(*swarm_), boost::asio::use_awaitable);
    co_await leave_strand();
    co_return result;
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
  // The caller resumes inside the strand's turn when the strand's task completes; a test body
  // that then blocked (a destructor waiting for the strand) would wait for itself.
  static boost::asio::awaitable<void> leave_strand() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> drive() {
    for (;;) {
      while (auto event = swarm_->poll()) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*event));
      }
      if (stopping_) break;
      co_await swarm_->ready();
    }
    stopped_ = true;
  }

  boost::asio::awaitable<void> shut_down() {
    stopping_ = true;
    swarm_->core().wake();
    while (!stopped_) co_await async::sleep_for(std::chrono::milliseconds(1));
    swarm_.reset();
  }

  std::unique_ptr<Swarm<B>> swarm_;
  const PeerId peer_id_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace quibex::p2p::test
