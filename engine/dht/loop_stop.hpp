#pragma once
// The way to end a node: shared by the DhtNode (and whoever else may stop it) and the node's
// network loop. A stop asks the loop to end and waits until it has let go of everything it
// held; any number of callers may wait, from any thread.

#include "common/async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace quibex::engine {

class LoopStop : public std::enable_shared_from_this<LoopStop> {
 public:
  // `wake` interrupts the loop's wait for work; it must be safe to call from any thread, also
  // after the loop has gone.
  explicit LoopStop(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Asks the loop to end and returns once it has: the swarm, its listeners and connections
  // closed, every parked reply dropped, the command channel closed. Returns at once when the
  // loop has ended already. The stop keeps this object alive until it returns, so the one who
  // asked may drop theirs. Only for a LoopStop owned by a shared_ptr.
  boost::asio::awaitable<void> stop() { return stop_and_wait(shared_from_this()); }

  // For the loop: true once a stop was asked for.
  bool requested() const { return requested_.load(); }
  // For the loop, after its state is gone: every stop, waiting or later, returns.
  void ended();

 private:
  using Ended = std::monostate;

  static boost::asio::awaitable<void> stop_and_wait(std::shared_ptr<LoopStop> self);

  std::function<void()> wake_;
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  bool ended_ = false;
  // Dropped unanswered when the loop ends, which is what each waiting stop hears.
  std::vector<async::OneshotSender<Ended>> waiting_;
};

}  // namespace quibex::engine
