#pragma once
// AutoNAT v1 messages on the wire: one protobuf Message behind its uvarint length each way,
// a DIAL from the client and a DIAL_RESPONSE from the server.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::autonat {

// The largest message taken from a peer.
inline constexpr std::size_t kMaxMessageSize = 8 * 1024;

// Why a server did not confirm an address.
enum class ResponseError {
  DialError,      // E_DIAL_ERROR: no address could be dialled
  DialRefused,    // E_DIAL_REFUSED: the server would not dial
  BadRequest,     // E_BAD_REQUEST
  InternalError,  // E_INTERNAL_ERROR
};

// "DialError", "DialRefused", ...
std::string debug(ResponseError error);

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addresses;

  bool operator==(const DialRequest&) const = default;
};

struct DialResponse {
  std::optional<ResponseError> error;  // absent: OK
  std::string status_text;
  std::optional<Multiaddr> address;    // the address that connected, with OK

  bool operator==(const DialResponse&) const = default;
};

// The protobuf bodies, without their length.
std::vector<std::uint8_t> encode_request(const DialRequest& request);
std::vector<std::uint8_t> encode_response(const DialResponse& response);
// A DIAL needs a valid peer id; addresses that do not decode are skipped.
Result<DialRequest, std::string> decode_request(std::span<const std::uint8_t> body);
// A DIAL_RESPONSE needs a known status, and an address that decodes when the status is OK.
Result<DialResponse, std::string> decode_response(std::span<const std::uint8_t> body);

// Writes the length-prefixed body.
boost::asio::awaitable<void> write_message(ByteStream& stream, std::vector<std::uint8_t> body);
// The next message body. Throws IoException: UnexpectedEof when the stream ends before or
// inside it, InvalidData when it is longer than kMaxMessageSize.
boost::asio::awaitable<std::vector<std::uint8_t>> read_message(ByteStream& stream);

}  // namespace quibex::p2p::autonat
