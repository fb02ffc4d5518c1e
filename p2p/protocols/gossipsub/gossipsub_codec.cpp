/*
 * Translates between the Rpc structs the gossip layer works with and their protobuf form.
 * encode_rpc and decode_rpc mirror each other field by field, and fill and read do the same for
 * one published message. frame_rpc puts the length in front of what encode_rpc yields, and
 * read_frame gives back the body that decode_rpc takes. No signature or topic is judged here:
 * optional message fields that are absent stay absent, so that validation can tell missing from
 * empty.
 */
#include "p2p/protocols/gossipsub/gossipsub_codec.hpp"

#include <utility>

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/gossipsub.pb.h"

namespace quibex::p2p::gossipsub {

namespace {

// Presence has to be passed in separately, because the protobuf getter yields a string even for a
// field that was never set. A field sent with no bytes becomes an empty vector, an unset one
// nullopt.
std::optional<std::vector<std::uint8_t>> optional_bytes(bool present, const std::string& text) {
  if (!present) return std::nullopt;
  return as_bytes(text);
}

void fill(pb::gossipsub::Message& out, const RawMessage& raw) {
  // Optional fields that are not set are left out instead of being written empty, so that read
  // gives the receiver the same nullopt.
  if (raw.from) out.set_from(as_string(*raw.from));
  out.set_data(as_string(raw.data));
  if (raw.seqno) out.set_seqno(as_string(*raw.seqno));
  out.set_topic(raw.topic);
  if (raw.signature) out.set_signature(as_string(*raw.signature));
  if (raw.key) out.set_key(as_string(*raw.key));
}

RawMessage read(const pb::gossipsub::Message& in) {
  RawMessage raw;
  raw.from = optional_bytes(in.has_from(), in.from());
  raw.data = as_bytes(in.data());
  raw.seqno = optional_bytes(in.has_seqno(), in.seqno());
  raw.topic = in.topic();
  raw.signature = optional_bytes(in.has_signature(), in.signature());
  raw.key = optional_bytes(in.has_key(), in.key());
  return raw;
}

}  // namespace

std::vector<std::uint8_t> encode_rpc(const Rpc& rpc) {
  pb::gossipsub::RPC out;
  for (const auto& subscription : rpc.subscriptions) {
    auto* opts = out.add_subscriptions();
    opts->set_subscribe(subscription.subscribe);
    opts->set_topicid(subscription.topic);
  }
  for (const auto& message : rpc.messages) fill(*out.add_publish(), message);
  // mutable_control creates the submessage as soon as it is called, so without this test an RPC of
  // subscriptions or messages would carry an empty control part.
  if (!rpc.ihave.empty() || !rpc.iwant.empty() || !rpc.graft.empty() || !rpc.prune.empty()) {
    auto* control = out.mutable_control();
    for (const auto& ihave : rpc.ihave) {
      auto* entry = control->add_ihave();
      entry->set_topicid(ihave.topic);
      for (const auto& id : ihave.ids) entry->add_messageids(as_string(id.value));
    }
    // All wanted ids share one IWANT entry, since Rpc keeps them as one flat list without a topic.
    if (!rpc.iwant.empty()) {
      auto* entry = control->add_iwant();
      for (const auto& id : rpc.iwant) entry->add_messageids(as_string(id.value));
    }
    for (const auto& topic : rpc.graft) control->add_graft()->set_topicid(topic);
    for (const auto& prune : rpc.prune) {
      auto* entry = control->add_prune();
      entry->set_topicid(prune.topic);
      if (prune.backoff_seconds) entry->set_backoff(*prune.backoff_seconds);
    }
  }
  return as_bytes(out.SerializeAsString());
}

Result<Rpc, std::string> decode_rpc(std::span<const std::uint8_t> body) {
  pb::gossipsub::RPC in;
  if (!parse_message(in, body)) return fail(std::string("invalid gossip RPC"));
  Rpc rpc;
  for (const auto& opts : in.subscriptions()) {
    // An entry that names no topic is passed over on its own; the rest of the RPC still counts.
    if (!opts.has_topicid()) continue;
    rpc.subscriptions.push_back(Subscription{opts.subscribe(), opts.topicid()});
  }
  for (const auto& message : in.publish()) rpc.messages.push_back(read(message));
  if (in.has_control()) {
    const auto& control = in.control();
    for (const auto& ihave : control.ihave()) {
      IHave entry{ihave.topicid(), {}};
      for (const auto& id : ihave.messageids()) entry.ids.push_back(MessageId{as_bytes(id)});
      rpc.ihave.push_back(std::move(entry));
    }
    for (const auto& iwant : control.iwant()) {
      // Several IWANT entries run together into one list here, so how the sender grouped them is
      // lost.
      for (const auto& id : iwant.messageids()) rpc.iwant.push_back(MessageId{as_bytes(id)});
    }
    for (const auto& graft : control.graft()) rpc.graft.push_back(graft.topicid());
    for (const auto& prune : control.prune()) {
      Prune entry{prune.topicid(), std::nullopt};
      // Zero and absent differ for handle_prune: zero gives a pause that is over at once, absent
      // selects our own configured back-off.
      if (prune.has_backoff()) entry.backoff_seconds = prune.backoff();
      rpc.prune.push_back(std::move(entry));
    }
  }
  return rpc;
}

// The prefix is a uvarint, low seven bits first: a 300-byte body goes out behind the bytes AC 02,
// as 300 is 2 * 128 + 44.
std::vector<std::uint8_t> frame_rpc(const Rpc& rpc) {
  return frame_length_prefixed(encode_rpc(rpc));
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_frame(ByteStream& stream, std::size_t max_size) {
  return read_length_prefixed(stream, max_size, "gossip frame");
}

}  // namespace quibex::p2p::gossipsub
