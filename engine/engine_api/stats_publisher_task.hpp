#pragma once
// The node's statistics: measured from the storage folder at once and then every period, kept
// in the engine state for the status, and published for the other nodes.

#include "engine/dht/dht_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quibex::engine {

struct Engine;

// Runs until its engine is gone or its run time stops. Ticks that fell due during a slow
// measurement follow at once, one after another, until the schedule has caught up.
boost::asio::awaitable<void> stats_publisher_task(std::weak_ptr<Engine> engine, DhtClient dht);

}  // namespace quibex::engine
