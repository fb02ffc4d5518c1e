/*
 * Turns each DHT operation into a command sent to the network loop and an awaited reply. Each call
 * makes its own one-shot channel, puts the sending half into the command and waits on the other
 * half, so concurrent calls do not share a reply. Both exchange() overloads do this work, and the
 * public methods only build the command and choose the error texts. Two of them also set a time
 * limit and turn its expiry into an error of their own.
 */
#include "engine/dht/dht_client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quibex::engine {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {
constexpr const char* kLoopClosed = "network loop closed";
constexpr const char* kLoopDropped = "network loop dropped";
}  // namespace

DhtClient::DhtClient(async::Sender<DhtCommand> commands, std::shared_ptr<const Timings> timings,
                     boost::asio::any_io_executor loop_executor)
    : commands_(std::move(commands)), timings_(std::move(timings)), loop_executor_(std::move(loop_executor)) {}

// An empty result means only that the limit ran out. A closed queue or a dropped reply comes back
// as an engine error inside the optional, so callers can word the timeout themselves.
template <class Answer, class Command>
awaitable<std::optional<EngineResult<Answer>>> DhtClient::exchange(Command command, Texts texts,
                                                                   std::optional<async::Duration> limit) const {
  auto [reply, answer] = async::make_oneshot<EngineResult<Answer>>();
  command.reply = std::move(reply);
  // The unsent command, and with it the reply sender, is dropped when the loop is gone.
  const bool queued = co_await commands_.async_send(DhtCommand(std::move(command)), use_awaitable);
  if (!queued) co_return EngineResult<Answer>(engine_error(texts.closed));

  std::optional<EngineResult<Answer>> received;
  if (limit) {
    // The limit covers the wait for the answer, not the time spent queueing the command above. The
    // command is already with the loop by then, and nothing here takes it back, so a timeout does
    // not prove that the operation was not carried out.
    auto within = co_await async::with_timeout(answer.async_receive(use_awaitable), *limit);
    if (!within) co_return std::nullopt;
    received = std::move(*within);
  } else {
    received = co_await answer.async_receive(use_awaitable);
  }
  // The command was queued, but its reply sender went away without answering.
  if (!received) co_return EngineResult<Answer>(engine_error(texts.dropped));
  co_return std::move(received);
}

template <class Answer, class Command>
awaitable<EngineResult<Answer>> DhtClient::exchange(Command command, Texts texts) const {
  auto answer = co_await exchange<Answer>(std::move(command), texts, std::nullopt);
  // Dereferencing is sound because without a limit the other overload has no path that returns an
  // empty optional.
  co_return std::move(*answer);
}

DhtClient::Awaitable DhtClient::put_record(Bytes key, Bytes value) const {
  // Not a coroutine itself: it hands back the awaitable of exchange(), which owns the command but
  // still uses this client's members, so the client must outlive the wait.
  return exchange<void>(PutRecord{std::move(key), std::move(value), {}}, {kLoopClosed, kLoopDropped});
}

awaitable<EngineResult<std::optional<Bytes>>> DhtClient::get_record(Bytes key) const {
  return exchange<std::optional<Bytes>>(GetRecord{std::move(key), {}}, {kLoopClosed, kLoopDropped});
}

DhtClient::Awaitable DhtClient::publish(std::string topic, std::span<const std::uint8_t> data) const {
  // The data is copied while the call is being made, before the awaitable is returned, so the
  // caller's span need not stay valid during the wait.
  return exchange<void>(Publish{std::move(topic), Bytes(data.begin(), data.end()), {}}, {kLoopClosed, kLoopDropped});
}

DhtClient::Awaitable DhtClient::announce(std::string_view chunk_id) const {
  return exchange<void>(Announce{std::string(chunk_id), {}}, {kLoopClosed, "announce dropped"});
}

awaitable<EngineResult<std::vector<p2p::PeerId>>> DhtClient::find_providers(std::string_view chunk_id) const {
  return exchange<std::vector<p2p::PeerId>>(FindProviders{std::string(chunk_id), {}},
                                            {"dht cmd channel closed", "find_providers dropped"});
}

DhtClient::Awaitable DhtClient::ensure_connected(p2p::PeerId peer) const {
  // Taken now because the peer is moved into the command below, and the timeout message still
  // needs its text.
  const std::string peer_text = peer.to_string();
  // Commands are built outside the co_await: GCC 12 destroys aggregate temporaries inside one twice.
  EnsureConnected command{std::move(peer), {}};
  auto answer = co_await exchange<void>(std::move(command), Texts{kLoopClosed, "ensure_connected dropped"},
                                        timings_->real(timings_->connect_limit));
  if (!answer) {
    // The message gives the configured limit, not the converted one that was waited for, and the
    // cast drops fractions: 1500 ms would read as 1s.
    const auto nominal = std::chrono::duration_cast<std::chrono::seconds>(timings_->connect_limit).count();
    co_return engine_error(fmt::format("connection timeout ({}s) to peer {}", nominal, peer_text));
  }
  co_return std::move(*answer);
}

DhtClient::Awaitable DhtClient::wait_for_identify(p2p::PeerId peer, std::uint64_t seconds) const {
  const std::string peer_text = peer.to_string();
  WaitForIdentify command{std::move(peer), {}};
  auto answer = co_await exchange<void>(std::move(command), Texts{kLoopClosed, "wait_for_identify dropped"},
                                        timings_->real(std::chrono::seconds(seconds)));
  // Only the timeout is worded here; a failure reported by the loop, or the loop's disappearance,
  // is passed on below as it came.
  if (!answer) {
    co_return engine_error(fmt::format("identify timeout ({}s) waiting for peer {}", seconds, peer_text));
  }
  co_return std::move(*answer);
}

awaitable<EngineResult<Bytes>> DhtClient::request_chunk_once(p2p::PeerId peer, std::string chunk_id) const {
  // Sends a single command with no limit and no retry, so the wait lasts until the loop answers or
  // drops the reply sender.
  return exchange<Bytes>(RequestChunk{std::move(chunk_id), std::move(peer), {}}, {kLoopClosed, "chunk request dropped"});
}

}  // namespace quibex::engine
