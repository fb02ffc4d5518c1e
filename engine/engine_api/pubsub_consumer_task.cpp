/*
 * Sorts received gossip by topic and turns each message into one kind of action: a log line or
 * index update, a detached task that answers a chunk request, or a hand-over to waiting fetches.
 * One coroutine runs the loop, and a payload that does not parse is skipped without a reply. The
 * engine is held weakly between messages and its lock is taken for one short step at a time. Once
 * the engine is gone, index updates and hand-overs do nothing, while chunk requests are still
 * answered, since that takes just the chunk folder and the DHT client.
 */
#include "engine/engine_api/pubsub_consumer_task.hpp"

#include "common/async/spawn.hpp"
#include "common/async/task_slots.hpp"
#include "common/log.hpp"
#include "engine/dht/gossip_topics.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/gossip_chunk_answer.hpp"
#include "engine/engine_api/update_local_index.hpp"
#include "engine/log_targets.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/records/network_event.hpp"
#include "engine/records/wire_msg.hpp"
#include "engine/validate_id.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <string_view>

namespace quibex::engine {
namespace {

// What an announcement from another node may add to the local index.
constexpr std::size_t kMaxAnnouncedTitleBytes = 1024;
constexpr std::size_t kMaxAnnouncedTitleWords = 20;

// The view borrows the bytes, so it is valid only while the message lives, which in the consumer
// loop is one iteration.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An identifier that lower_case_id would alter is refused rather than converted, so that one file
// cannot be listed under two spellings.
bool is_lower_hex_id(std::string_view id) { return validate_id(id) && lower_case_id(id) == id; }

void index_announced_file(const std::weak_ptr<Engine>& weak_engine, const SearchEntry& entry) {
  // The limit counts bytes, not characters: a title of 1024 bytes passes and one of 1025 is
  // refused, so a title of two-byte letters may have 512 of them.
  if (!is_lower_hex_id(entry.file_id) || entry.title.size() > kMaxAnnouncedTitleBytes) {
    api_log::logger()->debug("[engine] announced file {} not indexed", log::escape(entry.file_id, 128));
    return;
  }
  // Declared before the lock guard, so it is destroyed after it: should this be the last
  // reference, the mutex is released before the engine goes.
  const auto engine = weak_engine.lock();
  if (!engine) return;
  // Held for the whole update: index files are read and rewritten whole.
  std::lock_guard lock(engine->lock);
  if (!engine->state.data_dir) return;
  // Its own warnings are all that is said of a failure.
  (void)update_local_index(*engine->state.data_dir / "index", entry, kMaxAnnouncedTitleWords);
}

void handle_network_event(const std::weak_ptr<Engine>& engine, std::string_view payload) {
  auto event = deserialize_network_event(payload);
  if (!event) return;
  if (const auto* joined = std::get_if<NetworkEvent::PeerJoined>(&event->value)) {
    api_log::logger()->info("peer joined: {}", log::escape(joined->peer_id, 128));
  } else if (const auto* left = std::get_if<NetworkEvent::PeerLeft>(&event->value)) {
    api_log::logger()->info("peer left: {}", log::escape(left->peer_id, 128));
  } else if (const auto* shared = std::get_if<NetworkEvent::FileShared>(&event->value)) {
    index_announced_file(engine, shared->entry);
  }
}

// Takes its arguments by value because it runs detached and outlives the loop iteration that
// started it. The unnamed slot lives in the coroutine frame, so it stays taken until publishing
// has ended, whether that worked or not.
boost::asio::awaitable<void> publish_answer(DhtClient dht, WireMsg::ChunkReq request,
                                            std::filesystem::path chunk_folder, async::TaskSlots::Slot) {
  const std::string answer = serialize_wire_msg(WireMsg{answer_chunk_request(request, chunk_folder)});
  // Points into `answer`, which the coroutine frame keeps alive across the co_await below.
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()};
  if (auto published = co_await dht.publish(std::string(kChunkResponseTopic), bytes); !published) {
    api_log::logger()->warn("[transfer] failed to publish chunk resp to {}: {}", log::escape(request.from, 128),
                   published.error());
  }
}

// Returns a copy, so that both the lock and the strong reference to the engine end here and the
// caller can suspend while holding neither.
std::optional<ChunkWaiters> waiters_of(const std::weak_ptr<Engine>& weak_engine) {
  const auto engine = weak_engine.lock();
  if (!engine) return std::nullopt;
  std::lock_guard lock(engine->lock);
  return engine->state.waiters;
}

}  // namespace

boost::asio::awaitable<void> pubsub_consumer_task(std::string own_peer_id, std::filesystem::path chunk_folder,
                                                  async::Receiver<PubsubMessage> gossip, std::weak_ptr<Engine> engine,
                                                  DhtClient dht) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto answers = async::TaskSlots::create(kChunkAnswersInFlight);

  while (auto message = co_await gossip.async_receive(boost::asio::use_awaitable)) {
    const auto payload = text_of(message->data);
    if (message->topic == kFilesTopic) {
      handle_network_event(engine, payload);
    } else if (message->topic == kChunkRequestTopic) {
      auto request = deserialize_wire_msg(payload);
      const auto* asked = request ? std::get_if<WireMsg::ChunkReq>(&request->value) : nullptr;
      if (!asked) continue;
      // Gossip is lossy anyway: a requester that hears nothing asks again or elsewhere, while a
      // consumer that waited here would hold up this node's own fetches and announcements.
      auto slot = answers->try_take();
      if (!slot) {
        api_log::logger()->debug("[transfer] chunk request from {} dropped: {} answers on their way",
                                 log::escape(asked->from, 128), kChunkAnswersInFlight);
        continue;
      }
      // `asked` points into `request`, which dies with this iteration, so the task gets its own
      // copy of the request and of the folder.
      async::spawn_detached(executor, publish_answer(dht, *asked, chunk_folder, std::move(*slot)), "chunk answer");
    } else if (message->topic == kChunkResponseTopic) {
      auto response = deserialize_wire_msg(payload);
      const auto* answer = response ? std::get_if<WireMsg::ChunkResp>(&response->value) : nullptr;
      // Answers for every requester arrive on the same topic; `to` tells which of them are meant
      // for this node.
      if (!answer || answer->to != own_peer_id) continue;
      // The engine lock is never held while the waiters' lock is awaited.
      const auto waiters = waiters_of(engine);
      if (!waiters) continue;
      // Awaited in place, so the next message is not read before the hand-over is done; `answer`
      // stays valid because `response` lives until the end of this branch.
      co_await hand_over_chunk(*answer, *waiters);
    }
  }
}

}  // namespace quibex::engine
