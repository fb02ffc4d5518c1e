#pragma once
// The manifest of a file the page asks for: this node's copy, else the "manifest:" record,
// which is then kept as the copy for the next request.

#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quibex::engine {

// Every manifest, local or from the network, passes the engine's manifest checks before it is
// used, so that sizes and chunk lists can be trusted by the range code. The copy in the store
// is read again only when its file changed since the last read.
boost::asio::awaitable<EngineResult<std::shared_ptr<const Manifest>>> load_manifest_for_stream(
    const StreamingState& state, std::string file_id);

}  // namespace quibex::engine
