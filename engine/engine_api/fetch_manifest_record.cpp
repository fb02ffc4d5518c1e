/*
 * Copies the key's characters into bytes, one for one, and awaits the client's record lookup.
 */
#include "engine/engine_api/fetch_manifest_record.hpp"

namespace quibex::engine {

boost::asio::awaitable<EngineResult<std::optional<Bytes>>> fetch_manifest_record(DhtClient client, std::string key) {
  co_return co_await client.get_record(Bytes(key.begin(), key.end()));
}

}  // namespace quibex::engine
