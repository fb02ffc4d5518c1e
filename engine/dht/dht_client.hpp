#pragma once
// The rest of the system's handle on the network loop. Each operation queues one command
// and awaits its one-shot answer; the client adds no policy beyond the two ways a command
// can go astray (the loop is gone, or it dropped the reply) and the two time limits of the
// connection steps. Copies share the channel; a copy costs a reference count.

#include "common/async/channel.hpp"
#include "engine/dht/dht_command.hpp"
#include "engine/timings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quibex::engine {

class DhtClient {
 public:
  // `loop_executor` is where the loop runs, when known: a fetch's several exchanges with the
  // loop then run beside it, so that none of them waits for another thread to wake.
  DhtClient(async::Sender<DhtCommand> commands, std::shared_ptr<const Timings> timings,
            boost::asio::any_io_executor loop_executor = {});

  using Awaitable = boost::asio::awaitable<EngineResult<void>>;

  Awaitable put_record(Bytes key, Bytes value) const;
  boost::asio::awaitable<EngineResult<std::optional<Bytes>>> get_record(Bytes key) const;
  Awaitable publish(std::string topic, std::span<const std::uint8_t> data) const;
  Awaitable announce(std::string_view chunk_id) const;
  boost::asio::awaitable<EngineResult<std::vector<p2p::PeerId>>> find_providers(std::string_view chunk_id) const;
  // At most the connection limit (15 s nominal), counted once the command is queued.
  Awaitable ensure_connected(p2p::PeerId peer) const;
  // At most `seconds`, counted once the command is queued.
  Awaitable wait_for_identify(p2p::PeerId peer, std::uint64_t seconds) const;
  boost::asio::awaitable<EngineResult<Bytes>> request_chunk_once(p2p::PeerId peer, std::string chunk_id) const;

  // Fetches one chunk from one peer: connect, wait for identification, request, and retry
  // transient failures with a growing pause, up to `attempt_limit` attempts.
  boost::asio::awaitable<EngineResult<Bytes>> request_chunk(p2p::PeerId peer, std::string chunk_id,
                                                            std::uint32_t attempt_limit) const;

  const Timings& timings() const { return *timings_; }
  // Where the loop runs, or nothing when this client was not told.
  const boost::asio::any_io_executor& loop_executor() const { return loop_executor_; }

 private:
  struct Texts {
    const char* closed;
    const char* dropped;
  };

  // Queues the command and awaits its answer; nullopt when `limit` passed first.
  template <class Answer, class Command>
  boost::asio::awaitable<std::optional<EngineResult<Answer>>> exchange(Command command, Texts texts,
                                                                       std::optional<async::Duration> limit) const;
  template <class Answer, class Command>
  boost::asio::awaitable<EngineResult<Answer>> exchange(Command command, Texts texts) const;

  boost::asio::awaitable<EngineResult<Bytes>> request_chunk_here(p2p::PeerId peer, std::string chunk_id,
                                                                 std::uint32_t attempt_limit) const;

  async::Sender<DhtCommand> commands_;
  std::shared_ptr<const Timings> timings_;
  boost::asio::any_io_executor loop_executor_;
};

}  // namespace quibex::engine
