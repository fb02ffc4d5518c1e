/*
 * Translates dial requests and responses to protobuf bodies and back, and carries such bodies over
 * a stream behind a length prefix. The two halves are independent: a sender encodes and then
 * writes, a receiver reads and then decodes. Malformed content comes back as an error text, while
 * a stream that ends too early raises an exception, so callers have to deal with both.
 */
#include "p2p/protocols/autonat/autonat_codec.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/autonat.pb.h"

#include <utility>

namespace quibex::p2p::autonat {

namespace asio = boost::asio;
using pb::autonat::Message;

namespace {

// No error means OK. InternalError leaves the switch and shares the last return, which also gives
// a value outside the enum a valid status.
Message::ResponseStatus status_of(const std::optional<ResponseError>& error) {
  if (!error) return Message::OK;
  switch (*error) {
    case ResponseError::DialError:
      return Message::E_DIAL_ERROR;
    case ResponseError::DialRefused:
      return Message::E_DIAL_REFUSED;
    case ResponseError::BadRequest:
      return Message::E_BAD_REQUEST;
    case ResponseError::InternalError:
      break;
  }
  return Message::E_INTERNAL_ERROR;
}

}  // namespace

std::string debug(ResponseError error) {
  switch (error) {
    case ResponseError::DialError:
      return "DialError";
    case ResponseError::DialRefused:
      return "DialRefused";
    case ResponseError::BadRequest:
      return "BadRequest";
    case ResponseError::InternalError:
      break;
  }
  return "InternalError";
}

std::vector<std::uint8_t> encode_request(const DialRequest& request) {
  Message message;
  message.set_type(Message::DIAL);
  // The mutable accessors create the nested messages, so even a request without addresses carries
  // a peer and passes the presence checks in `decode_request`.
  auto* peer = message.mutable_dial()->mutable_peer();
  peer->set_id(as_string(request.peer.bytes()));
  for (const auto& address : request.addresses) peer->add_addrs(as_string(address.to_bytes()));
  return as_bytes(message.SerializeAsString());
}

std::vector<std::uint8_t> encode_response(const DialResponse& response) {
  Message message;
  message.set_type(Message::DIAL_RESPONSE);
  auto* body = message.mutable_dialresponse();
  // Set for OK as well, because `decode_response` turns down a response whose status is absent.
  body->set_status(status_of(response.error));
  if (!response.status_text.empty()) body->set_statustext(response.status_text);
  if (response.address) body->set_addr(as_string(response.address->to_bytes()));
  return as_bytes(message.SerializeAsString());
}

// Presence is tested explicitly at each level, since protobuf getters return a default for a
// missing field and the gap would go unnoticed.
Result<DialRequest, std::string> decode_request(std::span<const std::uint8_t> body) {
  Message message;
  if (!parse_message(message, body)) return fail(std::string("invalid autonat message"));
  if (!message.has_type() || message.type() != Message::DIAL) return fail(std::string("expected a DIAL message"));
  if (!message.has_dial() || !message.dial().has_peer() || !message.dial().peer().has_id()) {
    return fail(std::string("DIAL without a peer id"));
  }
  const auto& peer = message.dial().peer();
  auto id = PeerId::from_bytes(as_bytes(peer.id()));
  if (!id) return fail("invalid peer id in DIAL: " + id.error());
  DialRequest request{std::move(id).value(), {}};
  for (const auto& bytes : peer.addrs()) {
    auto address = Multiaddr::from_bytes(as_bytes(bytes));
    // Of three addresses with one undecodable, two are kept. If none is left the request still
    // decodes, and it is for `State::judge` to refuse it.
    if (address) request.addresses.push_back(std::move(address).value());
  }
  return request;
}

// On success exactly one of `error` and `address` is set: OK must bring an address, and for the
// other statuses an address that was sent along is ignored. The client relies on this when it
// reads the address without a check.
Result<DialResponse, std::string> decode_response(std::span<const std::uint8_t> body) {
  Message message;
  if (!parse_message(message, body)) return fail(std::string("invalid autonat message"));
  if (!message.has_type() || message.type() != Message::DIAL_RESPONSE) {
    return fail(std::string("expected a DIAL_RESPONSE message"));
  }
  // An unknown status lands in the unknown fields and reads as absent.
  if (!message.has_dialresponse() || !message.dialresponse().has_status()) {
    return fail(std::string("DIAL_RESPONSE without a known status"));
  }
  const auto& dial = message.dialresponse();
  DialResponse response;
  // An absent text reads as empty, so it needs no presence test.
  response.status_text = dial.statustext();
  switch (dial.status()) {
    case Message::OK: {
      if (!dial.has_addr()) return fail(std::string("OK without an address"));
      auto address = Multiaddr::from_bytes(as_bytes(dial.addr()));
      if (!address) return fail("invalid address in OK: " + address.error());
      response.address = std::move(address).value();
      break;
    }
    case Message::E_DIAL_ERROR:
      response.error = ResponseError::DialError;
      break;
    case Message::E_DIAL_REFUSED:
      response.error = ResponseError::DialRefused;
      break;
    case Message::E_BAD_REQUEST:
      response.error = ResponseError::BadRequest;
      break;
    case Message::E_INTERNAL_ERROR:
      response.error = ResponseError::InternalError;
      break;
  }
  return response;
}

// The body is taken by value and the framed copy is a local, so both outlive the suspension. The
// stream is only referenced, and the caller must keep it until the write is done.
asio::awaitable<void> write_message(ByteStream& stream, std::vector<std::uint8_t> body) {
  const auto framed = frame_length_prefixed(body);
  co_await stream.write_all(framed);
}

asio::awaitable<std::vector<std::uint8_t>> read_message(ByteStream& stream) {
  auto body = co_await read_length_prefixed(stream, kMaxMessageSize, "autonat message");
  // An empty result is a stream that ended with no message at all. Both sides expect one here, so
  // it becomes an error rather than an empty body.
  if (!body) throw IoException(IoError::custom(IoErrorKind::UnexpectedEof, "stream closed before an autonat message"));
  co_return std::move(*body);
}

}  // namespace quibex::p2p::autonat
