/*
 * Turns HolePunch messages into length-prefixed protobuf frames and back. write_message encodes,
 * frames and sends; read_message takes one frame, decodes it and insists on the type that the
 * caller's step of the exchange expects, turning failures into exceptions.
 */
#include "p2p/protocols/dcutr/dcutr_codec.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/dcutr.pb.h"

#include <utility>

namespace quibex::p2p::dcutr {

namespace asio = boost::asio;
using Wire = pb::dcutr::HolePunch;

namespace {

const char* name(HolePunch::Type type) { return type == HolePunch::Type::Connect ? "CONNECT" : "SYNC"; }

}  // namespace

// The type is set even for Connect, the default, because decode_message refuses a message without
// one.
std::vector<std::uint8_t> encode_message(const HolePunch& message) {
  Wire wire;
  wire.set_type(message.type == HolePunch::Type::Connect ? Wire::CONNECT : Wire::SYNC);
  for (const auto& address : message.addresses) wire.add_obsaddrs(as_string(address.to_bytes()));
  return as_bytes(wire.SerializeAsString());
}

Result<HolePunch, std::string> decode_message(std::span<const std::uint8_t> body) {
  Wire wire;
  // Parsed leniently so that a missing type is our error, not a line in protobuf's log; an
  // unknown type lands in the unknown fields and reads as missing too.
  if (!wire.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) return fail(std::string("invalid dcutr message"));
  // An empty body ends here: it parses without error but carries no type.
  if (!wire.has_type()) return fail(std::string("dcutr message without a known type"));
  HolePunch message;
  message.type = wire.type() == Wire::CONNECT ? HolePunch::Type::Connect : HolePunch::Type::Sync;
  for (const auto& bytes : wire.obsaddrs()) {
    // If no address decodes, the message is still returned with an empty list, and the caller has
    // to judge that.
    auto address = Multiaddr::from_bytes(as_bytes(bytes));
    if (address) message.addresses.push_back(std::move(address).value());
  }
  return message;
}

asio::awaitable<void> write_message(ByteStream& stream, HolePunch message) {
  const auto framed = frame_length_prefixed(encode_message(message));
  co_await stream.write_all(framed);
}

asio::awaitable<HolePunch> read_message(ByteStream& stream, HolePunch::Type expected) {
  auto body = co_await read_length_prefixed(stream, kMaxMessageSize, "dcutr message");
  if (!body) throw IoException(IoError::custom(IoErrorKind::UnexpectedEof, std::string("stream closed before ") + name(expected)));
  auto message = decode_message(*body);
  if (!message) throw_invalid_data(std::move(message).error());
  // Checked after decoding so that the error can name both types: waiting for Sync and getting
  // Connect gives "expected SYNC, got CONNECT".
  if (message->type != expected) throw_invalid_data(std::string("expected ") + name(expected) + ", got " + name(message->type));
  co_return std::move(message).value();
}

}  // namespace quibex::p2p::dcutr
