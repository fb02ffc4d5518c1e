// AutoNAT v1 messages: the wire form of DIAL and DIAL_RESPONSE, the readers' refusals, and the
// text forms of statuses and probe events.

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/autonat.pb.h"
#include "p2p/protocols/autonat/autonat_codec.hpp"
#include "p2p/protocols/autonat/autonat_event.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::autonat {
namespace {

using test::addr;
using test::random_peer;
using Message = pb::autonat::Message;

// Serializes a protobuf message directly, going around the codec, so tests can build messages that
// its encoders would not produce.
std::vector<std::uint8_t> serialize(const Message& message) { return as_bytes(message.SerializeAsString()); }

TEST(AutonatCodec, DialRequestCarriesPeerAndAddressesInTheirBinaryForms) {
  const DialRequest request{random_peer(), {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip6/::1/tcp/9")}};
  const auto body = encode_request(request);

  // Reading the body with protobuf itself checks the wire form independently. A mistake made alike
  // in encoder and decoder would survive a plain round trip.
  Message parsed;
  ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(parsed.type(), Message::DIAL);
  EXPECT_EQ(as_bytes(parsed.dial().peer().id()), request.peer.bytes());
  ASSERT_EQ(parsed.dial().peer().addrs_size(), 2);
  // Index 1 is the IPv6 address, so this also shows that the order is kept.
  EXPECT_EQ(as_bytes(parsed.dial().peer().addrs(1)), request.addresses[1].to_bytes());

  auto decoded = decode_request(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, request);
}

TEST(AutonatCodec, ResponsesRoundTripWithTheirStatusCodes) {
  // An empty error stands for success, which is sent as status 0.
  struct Case {
    std::optional<ResponseError> error;
    int code;  // as published
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {ResponseError::DialError, 100},
      {ResponseError::DialRefused, 101},
      {ResponseError::BadRequest, 200},
      {ResponseError::InternalError, 300},
  };
  for (const auto& c : cases) {
    DialResponse response{c.error, c.error ? "because" : "", std::nullopt};
    // The address goes with success alone, while the explaining text goes with errors. The
    // comparison at the end covers all three fields, so the decoder must restore the absent ones
    // as absent.
    if (!c.error) response.address = addr("/ip4/1.2.3.4/tcp/4001");
    const auto body = encode_response(response);
    Message parsed;
    ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(parsed.type(), Message::DIAL_RESPONSE);
    EXPECT_EQ(static_cast<int>(parsed.dialresponse().status()), c.code);
    auto decoded = decode_response(body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, response);
  }
}

TEST(AutonatCodec, MalformedMessagesAreRefused) {
  const auto peer = random_peer();
  Message wrong_type;
  wrong_type.set_type(Message::DIAL_RESPONSE);
  // The DIAL part is complete and valid, so the wrong type is the one reason to refuse this
  // message.
  wrong_type.mutable_dial()->mutable_peer()->set_id(as_string(peer.bytes()));
  Message no_peer;
  no_peer.set_type(Message::DIAL);
  // Calling the mutable accessor is enough to make the submessage present, though empty. The
  // refusal is then about the missing peer, not a missing dial.
  no_peer.mutable_dial();
  Message bad_peer;
  bad_peer.set_type(Message::DIAL);
  // Read as a multihash, the second letter o is 0x6f and would declare 111 digest bytes, far more
  // than the 13 that follow.
  bad_peer.mutable_dial()->mutable_peer()->set_id("not a multihash");
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff};

  for (const auto& body : {serialize(wrong_type), serialize(no_peer), serialize(bad_peer), garbage}) {
    EXPECT_FALSE(decode_request(body)) << "a malformed DIAL was taken";
  }

  Message ok_without_address;
  ok_without_address.set_type(Message::DIAL_RESPONSE);
  // A success must say which address was reached, so OK without one is refused.
  ok_without_address.mutable_dialresponse()->set_status(Message::OK);
  Message no_status;
  no_status.set_type(Message::DIAL_RESPONSE);
  // Text alone is not an answer; the status has to be there.
  no_status.mutable_dialresponse()->set_statustext("?");
  Message a_dial;
  a_dial.set_type(Message::DIAL);
  // Status 7 is no known code: protobuf keeps it aside, so the status reads as absent.
  std::vector<std::uint8_t> unknown_status{0x08, 0x01, 0x1a, 0x02, 0x08, 0x07};
  // In the raw bytes, 08 01 sets the type to DIAL_RESPONSE, 1a 02 opens field 3 with two bytes,
  // and 08 07 inside it is the status.
  for (const auto& body : {serialize(ok_without_address), serialize(no_status), serialize(a_dial), unknown_status}) {
    EXPECT_FALSE(decode_response(body)) << "a malformed DIAL_RESPONSE was taken";
  }
}

// One unreadable address does not spoil the request: the peer is still taken, along with the
// addresses that do decode. This is milder than the treatment of a bad peer id, which refuses the
// whole message.
TEST(AutonatCodec, AddressesThatDoNotDecodeAreSkipped) {
  const auto peer = random_peer();
  Message message;
  message.set_type(Message::DIAL);
  auto* info = message.mutable_dial()->mutable_peer();
  info->set_id(as_string(peer.bytes()));
  info->add_addrs("\xff\xff garbage");
  info->add_addrs(as_string(addr("/ip4/5.6.7.8/tcp/1").to_bytes()));
  auto decoded = decode_request(serialize(message));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->addresses, std::vector<Multiaddr>{addr("/ip4/5.6.7.8/tcp/1")});
}

TEST(AutonatText, StatusesAndProbeEventsHaveTheirDebugForms) {
  // A default-constructed status is the unknown one.
  EXPECT_EQ(NatStatus().debug(), "Unknown");
  EXPECT_EQ(NatStatus::Private().debug(), "Private");
  EXPECT_EQ(NatStatus::Public(addr("/ip4/1.2.3.4/tcp/4001")).debug(), "Public(/ip4/1.2.3.4/tcp/4001)");

  const auto peer = random_peer();
  const auto p = peer.to_string();
  const InboundProbe request{InboundProbe::Request{ProbeId{3}, peer, {addr("/ip4/1.2.3.4/tcp/1"), addr("/ip4/1.2.3.4/tcp/2")}}};
  EXPECT_EQ(request.debug(),
            "Request { probe_id: ProbeId(3), peer: " + p + ", addresses: [/ip4/1.2.3.4/tcp/1, /ip4/1.2.3.4/tcp/2] }");
  // For the Response kind, the text shows the name of the response error in parentheses.
  const InboundProbe refused{InboundProbe::Error{ProbeId{4}, peer, {InboundProbeError::Kind::Response, "", ResponseError::DialRefused}}};
  EXPECT_EQ(refused.debug(), "Error { probe_id: ProbeId(4), peer: " + p + ", error: Response(DialRefused) }");
  // The quotes inside the message come out escaped with a backslash, so the quoted text stays
  // unambiguous. The expected literal has to escape both characters once more for C++.
  const InboundProbe broken{InboundProbe::Error{ProbeId{5}, peer, {InboundProbeError::Kind::InboundRequest, "said \"no\"", {}}}};
  EXPECT_EQ(broken.debug(), "Error { probe_id: ProbeId(5), peer: " + p + ", error: InboundRequest(\"said \\\"no\\\"\") }");

  const OutboundProbe asked{OutboundProbe::Request{ProbeId{1}, peer}};
  EXPECT_EQ(asked.debug(), "Request { probe_id: ProbeId(1), peer: " + p + " }");
  const OutboundProbe answered{OutboundProbe::Response{ProbeId{1}, peer, addr("/ip4/1.2.3.4/tcp/1")}};
  EXPECT_EQ(answered.debug(), "Response { probe_id: ProbeId(1), peer: " + p + ", address: /ip4/1.2.3.4/tcp/1 }");
  // The peer of an outbound error is optional and prints as None or Some(...), while an inbound
  // error names its peer plainly. The NoServer kind prints its name alone, without parentheses.
  const OutboundProbe no_server{OutboundProbe::Error{ProbeId{2}, std::nullopt, {OutboundProbeError::Kind::NoServer, "", {}}}};
  EXPECT_EQ(no_server.debug(), "Error { probe_id: ProbeId(2), peer: None, error: NoServer }");
  const OutboundProbe dial_error{OutboundProbe::Error{ProbeId{6}, peer, {OutboundProbeError::Kind::Response, "", ResponseError::DialError}}};
  EXPECT_EQ(dial_error.debug(), "Error { probe_id: ProbeId(6), peer: Some(" + p + "), error: Response(DialError) }");
}

}  // namespace
}  // namespace quibex::p2p::autonat
