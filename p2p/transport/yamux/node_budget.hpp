#pragma once
// What all the Yamux sessions of one node may hold together. The sessions made from one Config
// share it (a swarm hands every connection the same one), so a few hostile connections cannot
// add up to more than the node can spare, whatever each of them is allowed on its own.

#include "common/async/channel.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quibex::p2p::yamux {

class NodeBudget : public std::enable_shared_from_this<NodeBudget> {
 public:
  // 1,024 inbound streams is go-libp2p's resource manager's system-wide base limit. The
  // receive windows granted may add up to what those streams take at the initial window
  // (256 MiB): honest connections keep a few streams open each (gossip, ping) whose windows
  // count as well. Send queues may hold 64 MiB: 64 connections' queues filled to their limit.
  explicit NodeBudget(std::size_t max_inbound_streams = 1024, std::size_t max_receive_memory = 256 * 1024 * 1024,
                      std::size_t max_queued_bytes = 64 * 1024 * 1024)
      : max_inbound_streams_(max_inbound_streams),
        max_receive_memory_(max_receive_memory),
        max_queued_bytes_(max_queued_bytes) {}
  NodeBudget(const NodeBudget&) = delete;
  NodeBudget& operator=(const NodeBudget&) = delete;

  // One more inbound stream, unless the node has its fill.
  bool try_add_inbound_stream() { return try_add(inbound_streams_, 1, max_inbound_streams_); }
  void remove_inbound_stream() { inbound_streams_.fetch_sub(1); }

  // Receive window granted to remotes: taken only while the node stays within its limit, or
  // regardless, for streams of our own.
  bool try_reserve_window(std::size_t bytes) { return try_add(windows_, bytes, max_receive_memory_); }
  void reserve_window(std::size_t bytes) { windows_.fetch_add(bytes); }
  void release_window(std::size_t bytes) { windows_.fetch_sub(bytes); }

  // Data queued to send. A writer may add while the node is below its limit; one that finds it
  // at the limit leaves `ringer`, which rings once some queue has drained below it again.
  bool try_queue(std::size_t bytes, async::Sender<bool> ringer) {
    std::lock_guard lock(mutex_);
    if (queued_ >= max_queued_bytes_) {
      send_waiters_.push_back(std::move(ringer));
      return false;
    }
    queued_ += bytes;
    return true;
  }
  // The writers to ring, once the caller has let go of its own locks.
  [[nodiscard]] std::vector<async::Sender<bool>> unqueue(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    queued_ -= bytes;
    if (queued_ >= max_queued_bytes_) return {};
    return std::exchange(send_waiters_, {});
  }

  // Bytes the sessions hold in buffers: received and not yet read, or queued to be sent.
  void add_held(std::size_t bytes) { held_.fetch_add(bytes); }
  void remove_held(std::size_t bytes) { held_.fetch_sub(bytes); }

  std::size_t inbound_streams() const { return inbound_streams_.load(); }
  // Writers waiting for the node's send queues to drain.
  std::size_t waiting_writers() const {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }
  std::size_t reserved_windows() const { return windows_.load(); }
  std::size_t held() const { return held_.load(); }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  static bool try_add(std::atomic<std::size_t>& counter, std::size_t amount, std::size_t limit) {
    std::size_t now = counter.load();
    do {
      if (now + amount > limit) return false;
    } while (!counter.compare_exchange_weak(now, now + amount));
    return true;
  }

  const std::size_t max_inbound_streams_;
  const std::size_t max_receive_memory_;
  const std::size_t max_queued_bytes_;
  std::atomic<std::size_t> inbound_streams_{0};
  std::atomic<std::size_t> windows_{0};
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mutex_;
  std::size_t queued_ = 0;
  std::vector<async::Sender<bool>> send_waiters_;
};

}  // namespace quibex::p2p::yamux
