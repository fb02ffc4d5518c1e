/*
 * Translates between the in-memory Message and its protobuf form, and moves that form over a
 * stream behind a length prefix. Writing encodes and then frames; reading takes a body bounded by
 * the caller's size limit, decodes it and raises a failed decode as an exception. Decoding is
 * strict about the message as a whole but lenient about the peers inside it, so one bad entry does
 * not cost the rest of an answer.
 */
#include "p2p/protocols/kad/kad_message.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/kad.pb.h"

namespace quibex::p2p::kad {

namespace asio = boost::asio;

namespace {

void encode_peer(const KadPeer& peer, pb::kad::Message::Peer& out) {
  out.set_id(as_string(peer.id.bytes()));
  for (const auto& address : peer.addresses) out.add_addrs(as_string(address.to_bytes()));
  out.set_connection(static_cast<int>(peer.connection));
}

std::vector<KadPeer> decode_peers(const google::protobuf::RepeatedPtrField<pb::kad::Message::Peer>& peers) {
  std::vector<KadPeer> out;
  for (const auto& peer : peers) {
    auto id = PeerId::from_bytes(as_bytes(peer.id()));
    if (!id) continue;
    KadPeer decoded{std::move(id).value(), {}, ConnectionType::NotConnected};
    for (const auto& bytes : peer.addrs()) {
      auto address = Multiaddr::from_bytes(as_bytes(bytes));
      if (address) decoded.addresses.push_back(std::move(address).value());
    }
    // The range is checked before the cast. A number outside it, such as 7, leaves the peer in the
    // list as NotConnected.
    if (peer.connection() >= 0 && peer.connection() <= 3) {
      decoded.connection = static_cast<ConnectionType>(peer.connection());
    }
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_message(const Message& message) {
  pb::kad::Message out;
  out.set_type(static_cast<int>(message.type));
  out.set_key(as_string(message.key.bytes));
  // Without a record the field stays absent, which the decoder tells apart from a record with an
  // empty key and value.
  if (message.record) {
    auto* record = out.mutable_record();
    record->set_key(as_string(message.record->key.bytes));
    record->set_value(as_string(message.record->value));
  }
  for (const auto& peer : message.closer_peers) encode_peer(peer, *out.add_closerpeers());
  for (const auto& peer : message.provider_peers) encode_peer(peer, *out.add_providerpeers());
  return as_bytes(out.SerializeAsString());
}

Result<Message, std::string> decode_message(std::span<const std::uint8_t> body) {
  pb::kad::Message in;
  if (!parse_message(in, body)) return fail(std::string("invalid kad message"));
  Message message;
  // The struct itself defaults to Ping, so the default of the wire has to be set by hand before
  // the field is looked at.
  message.type = MessageType::PutValue;
  if (in.has_type()) {
    if (in.type() < 0 || in.type() > 5) return fail("unknown kad message type " + std::to_string(in.type()));
    message.type = static_cast<MessageType>(in.type());
  }
  message.key = Key(as_bytes(in.key()));
  if (in.has_record()) {
    Record record;
    record.key = Key(as_bytes(in.record().key()));
    record.value = as_bytes(in.record().value());
    message.record = std::move(record);
  }
  message.closer_peers = decode_peers(in.closerpeers());
  message.provider_peers = decode_peers(in.providerpeers());
  return message;
}

asio::awaitable<void> write_message(ByteStream& stream, const Message& message) {
  const auto framed = frame_length_prefixed(encode_message(message));
  co_await stream.write_all(framed);
}

asio::awaitable<Message> read_message(ByteStream& stream, std::size_t max_size) {
  auto body = co_await read_length_prefixed(stream, max_size, "kad message");
  // Raised as its own error kind, so a caller can tell a remote that went away from one that sent
  // malformed data.
  if (!body) throw IoException(IoError::custom(IoErrorKind::UnexpectedEof, "stream closed before a kad message"));
  auto message = decode_message(*body);
  // Control must leave here, because the next line takes the value without another check.
  if (!message) throw_invalid_data(std::move(message).error());
  co_return std::move(message).value();
}

}  // namespace quibex::p2p::kad
