#pragma once
// The network step of the manifest lookup: the bytes stored under a "manifest:" key.

#include "engine/dht/dht_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quibex::engine {

// The client's answer unchanged: the record's bytes, nothing when the table holds none under
// `key`, or the client's error.
boost::asio::awaitable<EngineResult<std::optional<Bytes>>> fetch_manifest_record(DhtClient client, std::string key);

}  // namespace quibex::engine
