#pragma once
// A transport turns addresses into raw byte streams, outbound (dial) and inbound (listeners).
// The swarm secures and multiplexes whatever they give it.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/transport_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quibex::p2p {

struct RawConnection {
  std::unique_ptr<ByteStream> stream;
  Multiaddr local_address;
  Multiaddr remote_address;
  // Where the stream's I/O completes, when it is tied to one context: the connection's work
  // is best kept there. Empty for streams carried by another connection.
  boost::asio::any_io_executor executor;
};

// What a listener reports, in order; Closed is its last word.
struct ListenerNewAddress {
  Multiaddr address;
};
struct ListenerAddressExpired {
  Multiaddr address;
};
struct ListenerIncoming {
  RawConnection connection;
};
struct ListenerFailure {
  std::string error;  // the listener goes on
};
struct ListenerDone {
  std::optional<std::string> error;  // absent when closed on purpose
};
using ListenerEvent = std::variant<ListenerNewAddress, ListenerAddressExpired, ListenerIncoming, ListenerFailure, ListenerDone>;

class Listener {
 public:
  virtual ~Listener() = default;
  // One caller at a time.
  virtual boost::asio::awaitable<ListenerEvent> next() = 0;
  // Makes next() report ListenerDone (after the events already due).
  virtual void close() = 0;
  // The local port it took, for a listener that has one: the one asked for, or the one the
  // system chose when port 0 was asked for.
  virtual std::optional<std::uint16_t> local_port() const { return std::nullopt; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool can_dial(const Multiaddr& address) const = 0;
  virtual boost::asio::awaitable<Result<RawConnection, TransportError>> dial(Multiaddr address) = 0;
  // Starts listening at once, so that a taken port fails here.
  virtual Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& address) = 0;
};

}  // namespace quibex::p2p
