#pragma once
// Every time limit, pause and period of the engine and its node, in one place. The defaults
// are what ships. Tests raise `speedup` to run the same schedule on a fast clock: waits are
// divided by it, while texts and log lines keep the nominal values.

#include "common/async/time.hpp"

#include <chrono>

namespace quibex::engine {

using std::chrono::milliseconds;

struct Timings {
  double speedup = 1.0;

  // Connection step of a chunk request.
  milliseconds connect_limit{15'000};
  // Identification wait of a chunk request: the first attempt, then every later one.
  milliseconds identify_first_limit{10'000};
  milliseconds identify_later_limit{5'000};
  // Pauses of a chunk request.
  milliseconds connect_failure_pause{200};
  milliseconds identify_failure_pause{500};
  milliseconds request_retry_base{3'000};
  milliseconds request_retry_step{1'500};

  // The node's network.
  milliseconds network_tick{10'000};
  milliseconds idle_connection_timeout{10'000};
  milliseconds identify_interval{30'000};
  milliseconds chunk_request_timeout{90'000};
  milliseconds kademlia_query_timeout{15'000};
  // The gossip layer's heartbeat (the libp2p default); it also paces the redials of explicit
  // peers, one every 300 heartbeats.
  milliseconds gossip_heartbeat{1'000};
  // A registration at a seed that failed while the seed stays connected is tried again after
  // the first pause, each later pause twice the one before, up to the longest.
  milliseconds registration_retry_first{10'000};
  milliseconds registration_retry_longest{300'000};

  // How long a gossip chunk fetch waits for an answer, and the pause after one that failed.
  milliseconds gossip_fetch_wait{30'000};
  milliseconds gossip_attempt_pause{500};
  // The streaming server's chunk fetches: the read-ahead's shorter gossip wait, and the most
  // time one fetch may take from the moment the store lacks the chunk, so that a fetch whose
  // listener has gone away does not go on for minutes.
  milliseconds prefetch_gossip_wait{10'000};
  milliseconds stream_chunk_limit{60'000};
  // How long the streaming server waits for the next request on an open connection.
  milliseconds stream_idle_limit{30'000};
  // Period of the statistics the engine publishes.
  milliseconds stats_interval{30'000};

  // Pauses after a failed store of a shared file's records.
  milliseconds manifest_store_pause{300};
  milliseconds keyword_store_pause{200};

  // The real length of a nominal wait.
  async::Duration real(milliseconds nominal) const {
    return std::chrono::duration_cast<async::Duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(nominal.count()) / speedup));
  }
};

}  // namespace quibex::engine
