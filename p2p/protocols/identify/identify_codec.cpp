/*
 * Turns Info into length-prefixed protobuf bytes, and a peer's bytes back into an InfoUpdate.
 * Decoding marks which fields were present, so that several messages can be merged and a push can
 * change just the fields it carries. Reading is bounded in message size and count, and bad input
 * ends it with an exception.
 */
#include "p2p/protocols/identify/identify_codec.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/identify.pb.h"

#include <optional>
#include <utility>

namespace quibex::p2p::identify {

namespace asio = boost::asio;

namespace {

std::optional<Multiaddr> decode_address(const std::string& bytes) {
  auto address = Multiaddr::from_bytes(as_bytes(bytes));
  if (!address) return std::nullopt;
  return std::move(address).value();
}

}  // namespace

std::vector<std::uint8_t> encode_message(const Info& info) {
  pb::Identify message;
  message.set_publickey(as_string(info.public_key));
  for (const auto& address : info.listen_addrs) message.add_listenaddrs(as_string(address.to_bytes()));
  for (const auto& protocol : info.protocols) message.add_protocols(protocol);
  if (info.observed_addr) message.set_observedaddr(as_string(info.observed_addr->to_bytes()));
  message.set_protocolversion(info.protocol_version);
  message.set_agentversion(info.agent_version);
  return as_bytes(message.SerializeAsString());
}

Result<InfoUpdate, std::string> decode_message(std::span<const std::uint8_t> body) {
  pb::Identify message;
  if (!parse_message(message, body)) return fail(std::string("invalid identify message"));
  InfoUpdate update;
  if (message.has_publickey()) update.public_key = as_bytes(message.publickey());
  if (message.has_protocolversion()) update.protocol_version = message.protocolversion();
  if (message.has_agentversion()) update.agent_version = message.agentversion();
  // A repeated field that is empty looks the same as one left out, so it counts as not sent, and a
  // push cannot clear the list this way. If addresses were sent but none decode, the list is
  // present and empty, which does replace the known one.
  if (message.listenaddrs_size() > 0) {
    update.listen_addrs.emplace();
    for (const auto& bytes : message.listenaddrs()) {
      if (auto address = decode_address(bytes)) update.listen_addrs->push_back(std::move(*address));
    }
  }
  if (message.protocols_size() > 0) update.protocols.emplace(message.protocols().begin(), message.protocols().end());
  if (message.has_observedaddr()) update.observed_addr = decode_address(message.observedaddr());
  return update;
}

std::vector<std::uint8_t> frame_message(const Info& info) {
  return frame_length_prefixed(encode_message(info));
}

asio::awaitable<InfoUpdate> read_info(ByteStream& stream) {
  std::optional<InfoUpdate> merged;
  for (std::size_t count = 0;; ++count) {
    auto body = co_await read_length_prefixed(stream, kMaxMessageSize, "identify message");
    if (!body) break;
    // Checked after the read, so eight messages and then a close are accepted; when a ninth
    // arrives, `count` is 8 and it is refused.
    if (count == kMaxMessages) throw_invalid_data("too many identify messages");
    auto update = decode_message(*body);
    if (!update) throw_invalid_data(std::move(update).error());
    if (merged) {
      merged->merge(std::move(update).value());
    } else {
      merged = std::move(update).value();
    }
  }
  if (!merged) throw IoException(IoError::custom(IoErrorKind::UnexpectedEof, "stream closed before an identify message"));
  co_return std::move(*merged);
}

}  // namespace quibex::p2p::identify
