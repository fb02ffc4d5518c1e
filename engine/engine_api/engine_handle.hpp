#pragma once
// The engine as the desktop command layer sees it: one handle per process, created unstarted
// and started once from the user's settings. Every operation is synchronous (it returns when
// its network steps are done) and must not be called from a thread that runs asynchronous
// tasks. Copies share one engine.

#include "engine/engine_api/engine_config.hpp"
#include "engine/engine_api/engine_info.hpp"
#include "engine/engine_api/environment.hpp"
#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"
#include "engine/timings.hpp"
#include "engine/records/search_entry.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

struct Engine;

class EngineHandle {
 public:
  // Not started; its start reads the process's environment.
  EngineHandle();
  // Not started; its start reads `environment` instead, and its waits last as `timings` say.
  explicit EngineHandle(Environment environment,
                        std::shared_ptr<const Timings> timings = std::make_shared<const Timings>());

  // Starts the node and the streaming server from `config` and the environment. Once the
  // engine is started, a further start succeeds at once and changes nothing.
  EngineResult<void> start_with_config(EngineConfig config) const;

  EngineInfo status() const;

  // "http://127.0.0.1:{port}/stream/{file_id}", for an identifier of 64 hexadecimal digits.
  EngineResult<std::string> get_stream_url(std::string_view file_id) const;

  // Shares the file at `path` under `title` and returns its identifier: stores its chunks and
  // manifest in the storage folder, lists it in the local keyword index and publishes it to
  // the network. Safe to call again for a file already shared.
  EngineResult<std::string> share_file(std::string path, std::string title) const;

  // The manifest of a shared file: this node's copy when it holds a usable one, otherwise the
  // file's record in the network, which then becomes this node's copy.
  EngineResult<Manifest> get_manifest(std::string file_id) const;

  // The shared files whose titles hold at least one word of `query` (at most 500 characters;
  // only its first 20 words in byte order are looked up), each once, ordered by title.
  EngineResult<std::vector<SearchEntry>> search(std::string_view query) const;

  // Writes the shared file `file_id` to `destination`: each chunk from this node's store or
  // the network, checked against its identifier, appended to "{destination}.download", which
  // replaces the destination once it is whole and its digest is the file's identifier.
  EngineResult<void> download_to_path(std::string file_id, std::string destination) const;

  // A whole local copy of a shared file in the storage folder's "downloads", named by its
  // title, identifier and type; downloaded the first time, reused as it is afterwards.
  EngineResult<std::string> prepare_preview(std::string file_id) const;

  // For tests only: the product never stops an engine. Ends everything its start left
  // running (the node, the streaming server and any task on the engine's run time) by
  // shutting that run time down, and waits until it has. The engine stays marked started,
  // without a run time. Call it from a thread that is not one of the engine's.
  void shut_down_for_tests() const;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace quibex::engine
