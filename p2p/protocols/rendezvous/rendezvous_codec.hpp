#pragma once
// Rendezvous messages on a request-response stream: one length-prefixed message each way.
// A point answers UNREGISTER with nothing at all, so a response may be absent: the remote
// closed its side before sending one.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/rendezvous/rendezvous_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quibex::p2p::rendezvous {

inline constexpr std::string_view kProtocol = "/rendezvous/1.0.0";

class Codec {
 public:
  using Request = wire::Message;
  using Response = std::optional<wire::Message>;
  template <class T>
  using Outcome = boost::asio::awaitable<Result<T, IoError>>;

  // A discovery answer may list many registrations, each with its signed record.
  static constexpr std::size_t kMaxMessageSize = 1024 * 1024;

  Outcome<Request> read_request(std::string_view protocol, ByteStream& stream) const;
  Outcome<Response> read_response(std::string_view protocol, ByteStream& stream) const;
  Outcome<void> write_request(std::string_view protocol, ByteStream& stream, Request request) const;
  Outcome<void> write_response(std::string_view protocol, ByteStream& stream, Response response) const;
};

}  // namespace quibex::p2p::rendezvous
