#pragma once
// The outbound queries, each a coroutine on the swarm's strand that reports its progress
// through the state's queue and ends by the query's deadline.

#include "p2p/protocols/kad/kad_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quibex::p2p::kad::detail {

using QueryPtr = std::shared_ptr<QueryContext>;

// FIND_NODE lookups: a bootstrap (of the local peer's own key) or a search for the peers
// nearest a key.
boost::asio::awaitable<void> closest_peers_query(std::shared_ptr<State> state, QueryPtr query, Key key,
                                                 bool bootstrap);
// The first record found is a step of its own; a local record counts.
boost::asio::awaitable<void> get_record_query(std::shared_ptr<State> state, QueryPtr query, Key key);
// Finds the k nearest peers and stores the record at each; it succeeded when `quorum` of them
// echoed it.
boost::asio::awaitable<void> put_record_query(std::shared_ptr<State> state, QueryPtr query, Record record,
                                              Quorum quorum, bool republish);
// Finds the k nearest peers and tells each that this node provides the key.
boost::asio::awaitable<void> add_provider_query(std::shared_ptr<State> state, QueryPtr query, Key key,
                                                bool republish);
// Every answer that names providers not reported yet is a step.
boost::asio::awaitable<void> get_providers_query(std::shared_ptr<State> state, QueryPtr query, Key key);

}  // namespace quibex::p2p::kad::detail
