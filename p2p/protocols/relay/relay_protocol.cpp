/*
 * Carries out the message exchanges of the relay client on streams the caller has already opened.
 * Hop exchanges write one request, read one STATUS answer and turn every IoException into an error
 * text; the stop side lets IoException through and reports bad requests as a status to send back.
 * The voucher check and the renewal delay do no I/O of their own.
 */
#include "p2p/protocols/relay/relay_protocol.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/circuit.pb.h"

#include <string_view>

namespace quibex::p2p::relay {

namespace {

// The bound on a message body for both hop answers and stop requests; outgoing messages are not
// measured against it.
constexpr std::size_t kMaxMessageSize = 4096;
constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
const std::vector<std::uint8_t> kVoucherPayloadType = {0x03, 0x02};

// The caller passes presence separately because a protobuf getter returns a default message for an
// absent field. Inside, an absent value stays empty and a sent 0 stays 0.
std::optional<Limit> limit_of(bool present, const pb::Limit& limit) {
  if (!present) return std::nullopt;
  Limit out;
  if (limit.has_duration()) out.duration_seconds = limit.duration();
  if (limit.has_data()) out.data_bytes = limit.data();
  return out;
}

template <class Message>
boost::asio::awaitable<void> write_message(ByteStream& stream, const Message& message) {
  // Kept in a local so that the bytes live in the coroutine's frame until the write finishes.
  const auto framed = frame_length_prefixed(as_bytes(message.SerializeAsString()));
  co_await stream.write_all(framed);
}

// The relay's STATUS answer on a hop stream, or why it is not one.
boost::asio::awaitable<Result<pb::HopMessage, std::string>> read_hop_status(ByteStream& stream) {
  auto body = co_await read_length_prefixed(stream, kMaxMessageSize, "relay message");
  if (!body) co_return fail(std::string("the relay closed the stream without an answer"));
  pb::HopMessage answer;
  if (!parse_message(answer, *body)) {
    co_return fail(std::string("malformed relay message"));
  }
  if (answer.type() != pb::HopMessage::STATUS) co_return fail(std::string("unexpected relay message: not a STATUS"));
  // Without this test a missing status would be read as the field's default value and taken for
  // something the relay said.
  if (!answer.has_status()) co_return fail(std::string("relay answer without a status"));
  co_return answer;
}

std::string io_failure(const IoException& e) { return "relay stream failed: " + e.error().display(); }

}  // namespace

std::string status_name(std::uint32_t code) {
  // The enum has a fixed underlying type, so any code may be cast; one without a case falls out of
  // the switch, as 300 does, giving "UNKNOWN(300)".
  switch (static_cast<Status>(code)) {
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN(" + std::to_string(code) + ")";
}

// The counterpart of check_voucher: both use the same domain and payload type, and changing either
// in one place only would make the envelopes fail to open.
std::vector<std::uint8_t> seal_voucher(const Voucher& voucher, const Keypair& relay_key) {
  pb::Voucher body;
  body.set_relay(as_string(voucher.relay.bytes()));
  body.set_peer(as_string(voucher.peer.bytes()));
  body.set_expiration(voucher.expiration);
  return seal_envelope(relay_key, kVoucherDomain, kVoucherPayloadType, as_bytes(body.SerializeAsString()));
}

Result<Voucher, std::string> check_voucher(std::span<const std::uint8_t> envelope, const PeerId& relay,
                                           const PeerId& local) {
  auto opened = open_envelope(envelope, kVoucherDomain, kVoucherPayloadType);
  if (!opened) return fail(std::move(opened).error().text);
  // The envelope brings its own key, so opening it does not yet tell who signed; the id derived
  // from that key has to be the expected relay's.
  if (PeerId::from_public_key(opened->key) != relay) return fail(std::string("voucher not signed by the relay"));
  pb::Voucher body;
  if (!parse_message(body, opened->payload)) {
    return fail(std::string("undecodable voucher"));
  }
  auto named_relay = PeerId::from_bytes(as_bytes(body.relay()));
  // Bytes that form no peer id and an id that differs get the same error. The peer is then checked
  // likewise, so that a voucher issued to another node is not accepted here.
  if (!named_relay || *named_relay != relay) return fail(std::string("voucher names another relay"));
  auto named_peer = PeerId::from_bytes(as_bytes(body.peer()));
  if (!named_peer || *named_peer != local) return fail(std::string("voucher names another peer"));
  return Voucher{std::move(*named_relay), std::move(*named_peer), body.expiration()};
}

// The ids are taken by value and so survive the suspensions; the stream is a reference that the
// caller must keep alive until the coroutine ends.
boost::asio::awaitable<Result<Reservation, std::string>> reserve(ByteStream& stream, PeerId relay, PeerId local) {
  try {
    pb::HopMessage request;
    request.set_type(pb::HopMessage::RESERVE);
    co_await write_message(stream, request);
    auto answer = co_await read_hop_status(stream);
    if (!answer) co_return fail(std::move(answer).error());
    if (answer->status() != pb::OK) co_return fail("reservation refused: " + status_name(answer->status()));
    if (!answer->has_reservation()) co_return fail(std::string("reservation accepted without its terms"));
    const auto& terms = answer->reservation();
    // A voucher is optional, but one that is present must pass, or the whole reservation fails
    // even though the relay said OK.
    if (terms.has_voucher()) {
      auto voucher = check_voucher(as_bytes(terms.voucher()), relay, local);
      if (!voucher) co_return fail("invalid reservation voucher: " + voucher.error());
    }
    // The expiry comes from the relay's terms, not from the voucher, and the limit sits in the
    // answer beside the reservation, not inside it.
    co_return Reservation{terms.expire(), limit_of(answer->has_limit(), answer->limit())};
  } catch (const IoException& e) {
    co_return fail(io_failure(e));
  }
}

boost::asio::awaitable<Result<std::optional<Limit>, std::string>> connect(ByteStream& stream, PeerId destination) {
  try {
    pb::HopMessage request;
    request.set_type(pb::HopMessage::CONNECT);
    request.mutable_peer()->set_id(as_string(destination.bytes()));
    co_await write_message(stream, request);
    auto answer = co_await read_hop_status(stream);
    if (!answer) co_return fail(std::move(answer).error());
    if (answer->status() != pb::OK) co_return fail("relay refused the circuit: " + status_name(answer->status()));
    // Success with an empty optional means that the relay stated no limit; a refusal is the outer
    // error.
    co_return limit_of(answer->has_limit(), answer->limit());
  } catch (const IoException& e) {
    co_return fail(io_failure(e));
  }
}

boost::asio::awaitable<Result<StopConnect, Status>> read_stop_connect(ByteStream& stream) {
  auto body = co_await read_length_prefixed(stream, kMaxMessageSize, "relay message");
  // With no request there is nothing to answer with a status, so an early end is thrown like any
  // other stream failure.
  if (!body) throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
  pb::StopMessage message;
  if (!parse_message(message, *body)) co_return fail(Status::MalformedMessage);
  if (message.type() != pb::StopMessage::CONNECT) co_return fail(Status::UnexpectedMessage);
  // A CONNECT without a peer, or below with an id that does not decode, counts as malformed; only
  // a wrong message type is unexpected.
  if (!message.has_peer()) co_return fail(Status::MalformedMessage);
  auto source = PeerId::from_bytes(as_bytes(message.peer().id()));
  if (!source) co_return fail(Status::MalformedMessage);
  co_return StopConnect{std::move(*source), limit_of(message.has_limit(), message.limit())};
}

boost::asio::awaitable<void> write_stop_status(ByteStream& stream, Status status) {
  pb::StopMessage message;
  message.set_type(pb::StopMessage::STATUS);
  // The cast carries the number over unchanged, so the values of Status have to stay equal to
  // those of pb::Status.
  message.set_status(static_cast<pb::Status>(status));
  co_await write_message(stream, message);
}

std::optional<std::chrono::milliseconds> renewal_delay(std::chrono::system_clock::time_point now,
                                                       std::uint64_t expire) {
  using std::chrono::milliseconds;
  const auto now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto expire_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(expire, INT64_MAX / 1000)) * 1000;
  // A reservation that ends exactly now counts as expired, so the difference below is positive.
  if (expire_ms <= now_ms) return std::nullopt;
  // With an hour left, 3,600,000 * 3 / 4 gives 2,700,000 ms, or 45 minutes. Multiplying first
  // loses less to integer division: 3 ms left gives 2, where dividing first would give 0.
  return milliseconds((expire_ms - now_ms) * 3 / 4);
}

}  // namespace quibex::p2p::relay
