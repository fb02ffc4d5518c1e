/*
 * Builds signed messages, checks received ones and derives the id that tells duplicates apart.
 * sign_message and validate_strict both take the covered bytes from signed_bytes, so a change to
 * that encoding breaks signatures exchanged with other nodes. A received message becomes a
 * GossipMessage only after every check, and message_id works on that result.
 */
#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

#include <string_view>

#include "p2p/proto/gossipsub.pb.h"

namespace quibex::p2p::gossipsub {

namespace {

// Goes in front of the signed bytes, so that a signature the same key made over other data does
// not pass for one over a message.
constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the signature covers: the message's protobuf encoding without signature and key.
std::vector<std::uint8_t> signed_bytes(const RawMessage& raw) {
  pb::gossipsub::Message message;
  if (raw.from) message.set_from(as_string(*raw.from));
  message.set_data(as_string(raw.data));
  if (raw.seqno) message.set_seqno(as_string(*raw.seqno));
  message.set_topic(raw.topic);
  std::vector<std::uint8_t> out(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const auto body = message.SerializeAsString();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Fills from the last byte backwards: 258 becomes 00 00 00 00 00 00 01 02.
std::vector<std::uint8_t> big_endian(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

}  // namespace

MessageId message_id(const GossipMessage& message) {
  // A message without a source counts as from the identity multihash of nothing, as elsewhere.
  static const std::vector<std::uint8_t> kAnonymous{0, 1, 0};
  std::string text;
  if (message.source) {
    text = message.source->to_string();
  } else if (auto anonymous = PeerId::from_bytes(kAnonymous)) {
    text = anonymous->to_string();
  }
  text += std::to_string(message.sequence_number.value_or(0));
  return MessageId{std::vector<std::uint8_t>(text.begin(), text.end())};
}

RawMessage sign_message(const Keypair& key, std::uint64_t sequence_number, std::string topic,
                        std::vector<std::uint8_t> data) {
  const auto peer = PeerId::from_public_key(key.public_key());
  RawMessage raw;
  raw.from = peer.bytes();
  raw.data = std::move(data);
  raw.seqno = big_endian(sequence_number);
  raw.topic = std::move(topic);
  // The source, data, sequence number and topic must be in place by now, as all four are covered.
  // The key is not, so it can follow.
  const auto signature = key.sign(signed_bytes(raw));
  raw.signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  if (!peer.public_key()) raw.key = key.public_key().encode_protobuf();
  return raw;
}

Result<GossipMessage, std::string> validate_strict(const RawMessage& raw) {
  if (!raw.from) return fail(std::string("message without a source"));
  auto source = PeerId::from_bytes(*raw.from);
  if (!source) return fail("invalid source: " + source.error());
  if (!raw.seqno) return fail(std::string("message without a sequence number"));
  // Exactly eight bytes fill the 64-bit number below without losing any.
  if (raw.seqno->size() != 8) return fail(std::string("sequence number is not 8 bytes"));
  if (!raw.signature) return fail(std::string("unsigned message"));

  std::optional<PublicKey> key;
  if (raw.key) {
    auto decoded = PublicKey::decode_protobuf(*raw.key);
    if (!decoded) return fail("invalid signing key: " + decoded.error());
    // Without this match a message could name one peer as its source and be signed by another.
    if (PeerId::from_public_key(*decoded) != *source) return fail(std::string("signing key does not match the source"));
    key = *decoded;
  } else {
    key = source->public_key();
    if (!key) return fail(std::string("no key to check the signature with"));
  }
  if (!key->verify(signed_bytes(raw), *raw.signature)) return fail(std::string("invalid signature"));

  std::uint64_t sequence_number = 0;
  // Undoes big_endian: the final bytes 01 02 give (1 << 8) | 2 = 258.
  for (auto byte : *raw.seqno) sequence_number = (sequence_number << 8) | byte;
  return GossipMessage{std::move(source).value(), raw.data, sequence_number, raw.topic};
}

}  // namespace quibex::p2p::gossipsub
