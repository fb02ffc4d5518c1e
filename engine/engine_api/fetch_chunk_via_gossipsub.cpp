/*
 * Registers a one-shot sender under the chunk's identifier, publishes a request and waits on the
 * matching receiver until a time limit. The answer comes from other code, which finds the sender
 * in the shared waiter map. When the fetch ends in an error, a sweep removes the chunk's dead
 * senders from that map.
 */
#include "engine/engine_api/fetch_chunk_via_gossipsub.hpp"

#include "common/async/time.hpp"
#include "engine/dht/gossip_topics.hpp"
#include "engine/records/wire_msg.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quibex::engine {
namespace {

// Waiters whose fetch has ended would otherwise stay until an answer for their chunk came,
// which for a chunk nobody holds is never.
boost::asio::awaitable<void> remove_abandoned_waiters(const ChunkWaiters& waiters, const std::string& chunk_id) {
  auto locked = co_await waiters.lock();
  auto& senders = locked.senders();
  const auto found = senders.find(chunk_id);
  if (found == senders.end()) co_return;
  // Other fetches of the same chunk may still be waiting, so their senders stay: with two fetches
  // waiting and one timed out, one sender is left and the entry is kept.
  std::erase_if(found->second, [](const auto& sender) { return !sender.receiver_alive(); });
  if (found->second.empty()) senders.erase(found);
}

boost::asio::awaitable<ChunkFetchResult> await_answer(DhtClient& dht, const ChunkWaiters& waiters,
                                                      const std::string& own_peer_id, const std::string& chunk_id,
                                                      const GossipWait& wait) {
  auto [sender, receiver] = async::make_oneshot<ChunkFetchResult>();
  {
    // Before the request goes out, so that no answer can come before its waiter exists.
    auto locked = co_await waiters.lock();
    // The first fetch of a chunk creates its list and later ones join it. The block ends here to
    // release the lock, which the hand-over of an answer needs while this fetch waits.
    locked.senders()[chunk_id].push_back(std::move(sender));
  }

  const std::string request = serialize_wire_msg(WireMsg{WireMsg::ChunkReq{own_peer_id, chunk_id}});
  // A view into `request`, which must therefore outlive the publish.
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(request.data()), request.size()};
  if (auto published = co_await dht.publish(std::string(kChunkRequestTopic), bytes); !published) {
    co_return fail(std::move(published).error());
  }

  const auto& timings = dht.timings();
  auto answer = co_await async::with_timeout(receiver.async_receive(boost::asio::use_awaitable),
                                             timings.real(wait.nominal));
  // An empty outer result means that time ran out; an empty inner one, tested below, means that
  // the channel closed without a value. The message uses the nominal wait, whatever the real one
  // was, in whole seconds: 30000 ms gives "30s", 1500 ms gives "1s".
  if (!answer) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.nominal).count();
    co_return engine_error(fmt::format("{}chunk fetch timeout ({}s)", wait.timeout_prefix, seconds));
  }
  if (!*answer) co_return engine_error(wait.closed_text);
  co_return std::move(**answer);
}

}  // namespace

boost::asio::awaitable<ChunkFetchResult> fetch_chunk_via_gossipsub(DhtClient dht, ChunkWaiters waiters,
                                                                   std::string own_peer_id, std::string chunk_id) {
  // Read in a statement of its own, before the call below moves `dht` away.
  auto wait = GossipWait{dht.timings().gossip_fetch_wait, "", "chunk waiter closed"};
  co_return co_await fetch_chunk_via_gossipsub(std::move(dht), std::move(waiters), std::move(own_peer_id),
                                               std::move(chunk_id), std::move(wait));
}

boost::asio::awaitable<ChunkFetchResult> fetch_chunk_via_gossipsub(DhtClient dht, ChunkWaiters waiters,
                                                                   std::string own_peer_id, std::string chunk_id,
                                                                   GossipWait wait) {
  // The receiver is a local of await_answer, so it is gone once this returns. The sweep has to
  // come afterwards, or this fetch's own sender would still count as alive.
  auto result = co_await await_answer(dht, waiters, own_peer_id, chunk_id, wait);
  // An answered waiter left the map with its whole list; only an unanswered one is still there.
  if (!result) co_await remove_abandoned_waiters(waiters, chunk_id);
  co_return result;
}

}  // namespace quibex::engine
