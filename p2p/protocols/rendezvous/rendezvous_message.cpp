/*
 * Converts between the Message variant and its protobuf form. On the way out, a visitor sets the
 * type and fills the one body that belongs to it. On the way in, the parse, the type and the
 * presence of the matching body are checked in that order before fields are copied, and a failure
 * comes back as text. A registration has the same shape alone and inside a discovery answer, so
 * one pair of helpers serves both. No state is kept between calls.
 */
#include "p2p/protocols/rendezvous/rendezvous_message.hpp"

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/rendezvous.pb.h"

#include <utility>

namespace quibex::p2p::rendezvous::wire {

namespace {

using Pb = pb::rendezvous::Message;

// An absent ttl stays off the wire, while a ttl of 0 is written, so the receiver can tell the two
// apart.
void fill(Pb::Register& out, const Register& in) {
  out.set_ns(in.ns);
  out.set_signedpeerrecord(as_string(in.signed_peer_record));
  if (in.ttl) out.set_ttl(*in.ttl);
}

// Mirrors fill: has_ttl keeps an absent ttl as nullopt instead of turning it into 0. The record is
// copied as bytes and is not opened here.
Register read(const Pb::Register& in) {
  Register out;
  out.ns = in.ns();
  out.signed_peer_record = as_bytes(in.signedpeerrecord());
  if (in.has_ttl()) out.ttl = in.ttl();
  return out;
}

// A status the sender left out is OK, as proto3 writers leave out a zero.
Result<std::optional<ErrorCode>, std::string> read_status(bool present, std::uint32_t status) {
  if (!present) return std::optional<ErrorCode>();
  return error_of_status(status);
}

// The opposite direction of read_status: no error becomes OK, which both response encoders write
// out explicitly.
std::uint32_t status_number(const std::optional<ErrorCode>& error) {
  return error ? status_of(*error) : static_cast<std::uint32_t>(Pb::OK);
}

// Holds a reference to the caller's message, so it must not outlive it. std::visit needs an
// overload for each alternative of Message; a new alternative without one does not compile.
struct Encoder {
  Pb& pb;

  void operator()(const Register& m) const {
    pb.set_type(Pb::REGISTER);
    fill(*pb.mutable_register_(), m);
  }
  void operator()(const RegisterResponse& m) const {
    pb.set_type(Pb::REGISTER_RESPONSE);
    auto& body = *pb.mutable_registerresponse();
    body.set_status(status_number(m.error));
    // Empty text is left out; decode reads an absent text as empty, so the value survives the
    // round trip.
    if (!m.status_text.empty()) body.set_statustext(m.status_text);
    if (m.ttl) body.set_ttl(*m.ttl);
  }
  void operator()(const Unregister& m) const {
    pb.set_type(Pb::UNREGISTER);
    pb.mutable_unregister()->set_ns(m.ns);
  }
  void operator()(const Discover& m) const {
    pb.set_type(Pb::DISCOVER);
    // mutable_discover creates the body even if none of the three optionals is set. Without it, an
    // unfiltered Discover would be refused by decode as a message without its body.
    auto& body = *pb.mutable_discover();
    if (m.ns) body.set_ns(*m.ns);
    if (m.limit) body.set_limit(*m.limit);
    if (m.cookie) body.set_cookie(as_string(*m.cookie));
  }
  void operator()(const DiscoverResponse& m) const {
    pb.set_type(Pb::DISCOVER_RESPONSE);
    auto& body = *pb.mutable_discoverresponse();
    for (const auto& registration : m.registrations) fill(*body.add_registrations(), registration);
    if (m.cookie) body.set_cookie(as_string(*m.cookie));
    body.set_status(status_number(m.error));
    if (!m.status_text.empty()) body.set_statustext(m.status_text);
  }
};

std::string missing(const char* type) { return std::string(type) + " message without its body"; }

}  // namespace

Bytes encode(const Message& message) {
  Pb pb;
  std::visit(Encoder{pb}, message);
  return as_bytes(pb.SerializeAsString());
}

Result<Message, std::string> decode(std::span<const std::uint8_t> body) {
  Pb pb;
  if (!parse_message(pb, body)) {
    return fail(std::string("invalid rendezvous message"));
  }
  if (!pb.has_type()) return fail(std::string("rendezvous message without a known type"));
  switch (pb.type()) {
    case Pb::REGISTER:
      if (!pb.has_register_()) return fail(missing("REGISTER"));
      return Message(read(pb.register_()));
    case Pb::REGISTER_RESPONSE: {
      if (!pb.has_registerresponse()) return fail(missing("REGISTER_RESPONSE"));
      const auto& in = pb.registerresponse();
      auto status = read_status(in.has_status(), in.status());
      // Only a status number that maps to nothing fails here. A known refusal still decodes and
      // ends up in out.error for the caller to judge.
      if (!status) return fail(std::move(status).error());
      RegisterResponse out;
      out.error = *status;
      out.status_text = in.statustext();
      if (in.has_ttl()) out.ttl = in.ttl();
      return Message(std::move(out));
    }
    case Pb::UNREGISTER:
      if (!pb.has_unregister()) return fail(missing("UNREGISTER"));
      return Message(Unregister{pb.unregister().ns()});
    case Pb::DISCOVER: {
      if (!pb.has_discover()) return fail(missing("DISCOVER"));
      const auto& in = pb.discover();
      Discover out;
      if (in.has_ns()) out.ns = in.ns();
      if (in.has_limit()) out.limit = in.limit();
      if (in.has_cookie()) out.cookie = as_bytes(in.cookie());
      return Message(std::move(out));
    }
    case Pb::DISCOVER_RESPONSE: {
      if (!pb.has_discoverresponse()) return fail(missing("DISCOVER_RESPONSE"));
      const auto& in = pb.discoverresponse();
      auto status = read_status(in.has_status(), in.status());
      if (!status) return fail(std::move(status).error());
      DiscoverResponse out;
      // Wire order is kept, and records are not validated, so one bad record does not fail the
      // whole answer at this stage.
      for (const auto& registration : in.registrations()) out.registrations.push_back(read(registration));
      if (in.has_cookie()) out.cookie = as_bytes(in.cookie());
      out.error = *status;
      out.status_text = in.statustext();
      return Message(std::move(out));
    }
  }
  return fail(std::string("rendezvous message without a known type"));
}

}  // namespace quibex::p2p::rendezvous::wire
