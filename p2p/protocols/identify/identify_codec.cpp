#include "p2p/protocols/identify/identify_codec.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/proto/identify.pb.h"

#include <optional>
#include <utility>

namespace quibex::p2p::identify {

namespace asio = boost::asio;

namespace {

std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> as_bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::optional<Multiaddr> decode_address(const std::string& bytes) {
  auto address = Multiaddr::from_bytes(as_bytes(bytes));
  if (!address) return std::nullopt;
  return std::move(address).value();
}

[[noreturn]] void invalid(std::string message) {
  throw IoException(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

// The length of the next message, or nothing when the stream ends before its first byte.
asio::awaitable<std::optional<std::size_t>> read_length(ByteStream& stream) {
  std::vector<std::uint8_t> prefix;
  for (;;) {
    std::uint8_t byte = 0;
    const std::size_t n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (n == 0) {
      if (prefix.empty()) co_return std::nullopt;
      throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
    }
    prefix.push_back(byte);
    auto decoded = decode_varint(prefix);
    if (decoded) co_return static_cast<std::size_t>(decoded->value);
    if (decoded.error() != VarintError::Truncated) invalid("invalid identify message length");
  }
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
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail(std::string("invalid identify message"));
  InfoUpdate update;
  if (message.has_publickey()) update.public_key = as_bytes(message.publickey());
  if (message.has_protocolversion()) update.protocol_version = message.protocolversion();
  if (message.has_agentversion()) update.agent_version = message.agentversion();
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
  const auto body = encode_message(info);
  auto framed = encode_varint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

asio::awaitable<InfoUpdate> read_info(ByteStream& stream) {
  std::optional<InfoUpdate> merged;
  for (std::size_t count = 0;; ++count) {
    const auto length = co_await read_length(stream);
    if (!length) break;
    if (*length > kMaxMessageSize) {
      invalid("identify message too large: " + std::to_string(*length) + " > " + std::to_string(kMaxMessageSize));
    }
    if (count == kMaxMessages) invalid("too many identify messages");
    std::vector<std::uint8_t> body(*length);
    co_await read_exact(stream, body);
    auto update = decode_message(body);
    if (!update) invalid(std::move(update).error());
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
