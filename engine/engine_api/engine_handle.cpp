/*
 * Brings the engine up, reports on it and takes it down, all through one shared Engine and its
 * lock. A start resolves the settings, creates the storage folders and a run time, starts the node
 * on it and fills the state, then starts the streaming server and two background tasks. Status and
 * stream addresses are read from that state under the same lock, so both wait while a start is in
 * progress. Shutdown takes the run time out of the state and releases it.
 */
#include "engine/engine_api/engine_handle.hpp"

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "engine/dht/start_dht.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/drive.hpp"
#include "engine/engine_api/effective_settings.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/privacy_line.hpp"
#include "engine/engine_api/pubsub_consumer_task.hpp"
#include "engine/engine_api/stats_publisher_task.hpp"
#include "engine/engine_api/storage_folders.hpp"
#include "engine/engine_api/streaming_port.hpp"
#include "engine/log_targets.hpp"
#include "engine/streaming/start_streaming_server.hpp"
#include "engine/validate_id.hpp"

#include <fmt/format.h>

#include <exception>

namespace quibex::engine {

EngineHandle::EngineHandle() : EngineHandle(process_environment()) {}

EngineHandle::EngineHandle(Environment environment, std::shared_ptr<const Timings> timings)
    : engine_(std::make_shared<Engine>(std::move(environment), std::move(timings))) {}

// A caller that arrives during a start blocks on the lock. If that start succeeded it then finds
// `started` set and returns; if the node failed to start, it makes its own attempt.
EngineResult<void> EngineHandle::start_with_config(EngineConfig config) const {
  // Held to the end, through the node start and the server start.
  std::lock_guard lock(engine_->lock);
  auto& state = engine_->state;
  if (state.started) return {};

  const auto settings = effective_settings(std::move(config), engine_->environment);
  api_log::logger()->info("{}", privacy_line(settings.privacy_mode, settings.tor_socks_port));

  if (auto created = create_storage_folders(settings.data_dir); !created) return fail(std::move(created).error());

  // Until the state holds it, the run time (and the node on it) ends with this function.
  std::shared_ptr<async::Runtime> runtime;
  // This constructor runs outside drive(), so its exceptions need their own conversion into an
  // EngineResult.
  try {
    runtime = std::make_shared<async::Runtime>();
  } catch (const std::exception& error) {
    return engine_error(error.what());
  }

  DhtStartOptions options;
  options.listen_port = settings.listen_port;
  options.bootstrap_addresses = settings.bootstrap_addrs;
  options.privacy_mode = settings.privacy_mode;
  options.tor_socks_port = settings.tor_socks_port;
  options.data_dir = settings.data_dir;
  auto node = drive(*runtime, start_dht(std::move(options), engine_->timings));
  if (!node) return fail(std::move(node).error());
  if (!node->pubsub_rx) return engine_error("missing pubsub_rx from dht");
  auto gossip = std::move(*node->pubsub_rx);
  // Moving the value out leaves the optional engaged, so it is emptied explicitly.
  node->pubsub_rx.reset();

  ChunkWaiters waiters;

  // Nothing above writes to the state, so a failure before this point leaves the engine unstarted
  // and a later start can try again from the beginning.
  state.peer_id = node->peer_id.to_string();
  state.listen_addrs = node->listen_addrs;
  state.dht = node->client;
  state.runtime = runtime;
  state.started = true;
  state.storage_quota_bytes = settings.quota_bytes;
  state.data_dir = settings.data_dir;
  state.waiters = waiters;
  state.privacy_mode = settings.privacy_mode;
  state.tor_connected = node->tor_available;

  // Built after the state is filled, because it dereferences state.peer_id. The waiters were
  // already copied into the state, so this last use may move them.
  auto streaming = std::make_shared<const StreamingState>(
      StreamingState{settings.data_dir, *state.peer_id, node->client, std::move(waiters)});
  auto port = drive(*runtime, start_streaming_server(std::move(streaming), streaming_port(engine_->environment)));
  if (port) state.streaming_port = *port;

  // Also when the server could not start: the node runs and its gossip must still be answered.
  async::spawn_detached(runtime->executor(),
                        pubsub_consumer_task(*state.peer_id, settings.data_dir / "chunks", std::move(gossip),
                                             engine_, node->client),
                        "gossip consumer");
  async::spawn_detached(runtime->executor(), stats_publisher_task(engine_, node->client), "statistics");

  // An error here leaves `started` true and streaming_port empty: status() reports a running
  // engine, while get_stream_url() answers "streaming server not started".
  if (!port) return fail(std::move(port).error());
  return {};
}

EngineInfo EngineHandle::status() const {
  std::lock_guard lock(engine_->lock);
  const auto& state = engine_->state;
  EngineInfo info;
  info.started = state.started;
  info.peer_id = state.peer_id;
  info.listen_addrs = state.listen_addrs;
  info.storage_used_bytes = state.storage_used_bytes;
  // Before a start this is the default of 2,147,483,648 bytes (2 GiB), afterwards the configured
  // quota.
  info.storage_quota_bytes = state.storage_quota_bytes;
  if (state.data_dir) info.data_dir = state.data_dir->string();
  info.privacy_mode = state.privacy_mode;
  info.tor_connected = state.tor_connected;
  return info;
}

EngineResult<std::string> EngineHandle::get_stream_url(std::string_view file_id) const {
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(engine_->lock);
    if (!engine_->state.started) return engine_error("engine not started");
    // Copied out so that the identifier check and the formatting run without the lock. The port is
    // tested apart from `started` because a started engine can be without one.
    port = engine_->state.streaming_port;
  }
  if (!port) return engine_error("streaming server not started");
  if (auto valid = validate_id(file_id); !valid) return engine_error("invalid file_id: " + valid.error().message());
  return fmt::format("http://127.0.0.1:{}/stream/{}", *port, file_id);
}

void EngineHandle::shut_down_for_tests() const {
  std::shared_ptr<async::Runtime> runtime;
  {
    std::lock_guard lock(engine_->lock);
    auto& state = engine_->state;
    // What refers to the run time goes with it.
    state.dht.reset();
    state.waiters.reset();
    state.streaming_port.reset();
    // Leaves the state's pointer null, so a repeated call finds nothing to stop. As a shared
    // pointer, the run time is destroyed by the reset below only if no other copy of it is still
    // held.
    runtime = std::move(state.runtime);
  }
  // Outside the lock: a task that waits for the lock would keep its worker from stopping.
  runtime.reset();
}

}  // namespace quibex::engine
