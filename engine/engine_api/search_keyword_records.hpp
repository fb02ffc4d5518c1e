#pragma once
// The network part of a search: the "kw:" records of the query's words, joined.

#include "engine/dht/dht_client.hpp"
#include "engine/records/search_entry.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quibex::engine {

// Reads the record of each word in turn and keeps the first entry met for each file, in the
// order met. A word without a record, or whose record is not a list of entries, adds nothing;
// a read that fails fails the whole search, dropping what was found.
boost::asio::awaitable<EngineResult<std::vector<SearchEntry>>> search_keyword_records(DhtClient client,
                                                                                      std::vector<std::string> words);

}  // namespace quibex::engine
