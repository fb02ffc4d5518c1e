#pragma once
// The settings of a request-response behaviour and the protocols it speaks.

#include <chrono>
#include <cstddef>
#include <string>

namespace quibex::p2p::request_response {

struct Config {
  // Time for one whole exchange: stream opened, request written, response read (or, serving,
  // request read, response supplied and written).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // Request streams, inbound and outbound together, that may be open at once on one
  // connection.
  std::size_t max_concurrent_streams = 100;
};

// Which way a protocol is spoken: answered when the remote asks, asked with, or both.
enum class ProtocolSupport { Inbound, Outbound, Full };

struct ProtocolEntry {
  std::string name;
  ProtocolSupport support = ProtocolSupport::Full;
};

}  // namespace quibex::p2p::request_response
