#pragma once
// The way to end a node: shared by the DhtNode (and whoever else may stop it) and the node's
// network loop. A stop asks the loop to end and waits until it has let go of everything it
// held; any number of callers may wait, from any thread.

#include "common/async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace quibex::engine {

class LoopStop {
 public:
  // `wake` interrupts the loop's wait for work; it must be safe to call from any thread, also
  // after the loop has gone.
  explicit LoopStop(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Asks the loop to end and returns once it has: the swarm, its listeners and connections
  // closed, every parked reply dropped, the command channel closed. Returns at once when the
  // loop has ended already.
  boost::asio::awaitable<void> stop();

  // For the loop: true once a stop was asked for.
  bool requested() const { return requested_.load(); }
  // For the loop, after its state is gone: every stop, waiting or later, returns.
  void ended();

 private:
  using Ended = std::monostate;

  std::function<void()> wake_;
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  bool ended_ = false;
  // Dropped unanswered when the loop ends, which is what each waiting stop hears.
  std::vector<async::OneshotSender<Ended>> waiting_;
};

}  // namespace quibex::engine
