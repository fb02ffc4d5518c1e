#pragma once
// Drives a swarm under test on its own strand, handing every event to a recorder, and lets
// the test body (on the run time's other threads) reach the swarm through run() and
// run_task(). Dropping the driver stops it and drops the swarm on the strand.

#include "common/async/time.hpp"
#include "p2p/swarm/swarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace quibex::p2p::test {

template <class B>
class SwarmDriver {
 public:
  using Event = typename Swarm<B>::Event;
  // Called on the strand with each event, in order.
  using Recorder = std::function<void(Swarm<B>&, Event)>;

  SwarmDriver(std::unique_ptr<Swarm<B>> swarm, Recorder recorder)
      : swarm_(std::move(swarm)), recorder_(std::move(recorder)) {
    boost::asio::co_spawn(swarm_->executor(), drive(), boost::asio::detached);
  }

  // Blocks a run-time thread until the strand has stopped the driver and dropped the swarm.
  ~SwarmDriver() { boost::asio::co_spawn(swarm_->executor(), shut_down(), boost::asio::use_future).wait(); }

  SwarmDriver(const SwarmDriver&) = delete;
  SwarmDriver& operator=(const SwarmDriver&) = delete;

  const PeerId& local_peer_id() const { return swarm_->local_peer_id(); }

  // Runs `step(swarm)` on the strand and returns its result.
  template <class Step>
  auto run(Step step) -> boost::asio::awaitable<decltype(step(std::declval<Swarm<B>&>()))> {
    using R = decltype(step(std::declval<Swarm<B>&>()));
    auto task = invoke<R, Step>(swarm_.get(), std::move(step));
    auto result = co_await boost::asio::co_spawn(swarm_->executor(), std::move(task), boost::asio::use_awaitable);
    co_await leave_strand();
    co_return result;
  }

  // Runs the coroutine `step(swarm)` on the strand and returns its result.
  template <class Step>
  auto run_task(Step step) -> decltype(step(std::declval<Swarm<B>&>())) {
    auto result = co_await boost::asio::co_spawn(swarm_->executor(), step(*swarm_), boost::asio::use_awaitable);
    co_await leave_strand();
    co_return result;
  }

 private:
  // A named coroutine rather than a lambda one: GCC 12 destroys a coroutine lambda's captures
  // twice.
  template <class R, class Step>
  static boost::asio::awaitable<R> invoke(Swarm<B>* swarm, Step step) {
    co_return step(*swarm);
  }

  // The caller resumes inside the strand's turn when the strand's task completes; a test body
  // that then blocked (a destructor waiting for the strand) would wait for itself.
  static boost::asio::awaitable<void> leave_strand() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> drive() {
    for (;;) {
      while (auto event = swarm_->poll()) recorder_(*swarm_, std::move(*event));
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
  Recorder recorder_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace quibex::p2p::test
