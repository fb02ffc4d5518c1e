/*
 * Stores and indexes the file locally, then publishes the outcome on the engine's run time while
 * the caller waits.
 */
#include "engine/engine_api/engine_handle.hpp"

#include "engine/engine_api/drive.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/publish_share.hpp"
#include "engine/engine_api/share_file_locally.hpp"

#include <mutex>

namespace quibex::engine {

EngineResult<std::string> EngineHandle::share_file(std::string path, std::string title) const {
  auto shared = share_file_locally(*engine_, path, std::move(title));
  if (!shared) return fail(std::move(shared).error());

  std::optional<DhtClient> dht;
  std::shared_ptr<async::Runtime> runtime;
  {
    std::lock_guard lock(engine_->lock);
    // Checked only after the local half, so the file is already stored and indexed when this error
    // is returned.
    if (!engine_->state.dht) return engine_error("dht client not started");
    if (!engine_->state.runtime) return engine_error("runtime not started");
    dht = engine_->state.dht;
    // The copied pointer keeps the run time alive while publishing goes on without the lock.
    runtime = engine_->state.runtime;
  }

  // Copied first, because the share is moved away in the next statement.
  std::string file_id = shared->file_id;
  if (auto published = drive(*runtime, publish_share(*dht, std::move(*shared))); !published) {
    return fail(std::move(published).error());
  }
  return file_id;
}

}  // namespace quibex::engine
