#pragma once
// The network half of sharing a file: what the rest of the network learns of a file that this
// node has stored.

#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/share_file_locally.hpp"

#include <boost/asio/awaitable.hpp>

namespace quibex::engine {

// Announces the file on the files topic, stores its manifest record, announces this node as a
// provider of its chunks (and of the manifest's pieces) and merges it into the keyword record
// of each title word, one step after another. Fails only when the manifest record cannot be
// stored for a reason other than a network without peers to hold it.
boost::asio::awaitable<EngineResult<void>> publish_share(DhtClient dht, LocalShare share);

}  // namespace quibex::engine
