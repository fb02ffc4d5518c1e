/*
 * Reads and writes rendezvous messages as length-prefixed frames, one for each direction of a
 * stream. Requests and responses share two helpers, which turn a thrown IoException into an error
 * result. They differ in one point: a response may be absent, a request may not.
 */
#include "p2p/protocols/rendezvous/rendezvous_codec.hpp"

#include "p2p/core/length_prefixed.hpp"

#include <utility>
#include <vector>

namespace quibex::p2p::rendezvous {

namespace {

// The next message; nothing when the stream ended cleanly before it.
boost::asio::awaitable<Result<std::optional<wire::Message>, IoError>> read_message(ByteStream& stream) {
  try {
    auto reading = read_length_prefixed(stream, Codec::kMaxMessageSize, "rendezvous message");
    auto body = co_await std::move(reading);
    if (!body) co_return std::optional<wire::Message>();
    auto decoded = wire::decode(*body);
    // A body that arrived whole but does not decode is reported as invalid data, so callers handle
    // one error type.
    if (!decoded) co_return fail(IoError::custom(IoErrorKind::InvalidData, std::move(decoded).error()));
    co_return std::optional<wire::Message>(std::move(decoded).value());
  } catch (const IoException& e) {
    co_return fail(e.error());
  }
}

// Writes the message, if any, and closes the sending side.
boost::asio::awaitable<Result<void, IoError>> write_message(ByteStream& stream,
                                                            std::optional<wire::Message> message) {
  try {
    if (message) {
      // Kept in a local so that the bytes stay alive while the write is suspended.
      const auto framed = frame_length_prefixed(wire::encode(*message));
      co_await stream.write_all(framed);
    }
    // Done even without a message: closing with nothing written is how an absent response is sent,
    // and read_message returns it as an empty optional.
    co_await stream.close_write();
    co_return Result<void, IoError>();
  } catch (const IoException& e) {
    co_return fail(e.error());
  }
}

}  // namespace

Codec::Outcome<Codec::Request> Codec::read_request(std::string_view /*protocol*/, ByteStream& stream) const {
  auto read = co_await read_message(stream);
  if (!read) co_return fail(std::move(read).error());
  // The stream ended cleanly before any message, which for a request counts as a failure.
  if (!*read) co_return fail(IoError::bare(IoErrorKind::UnexpectedEof));
  co_return std::move(**read);
}

// Passes the helper's awaitable on unchanged, empty optional included; the stream must outlive it,
// as it is held by reference.
Codec::Outcome<Codec::Response> Codec::read_response(std::string_view /*protocol*/, ByteStream& stream) const {
  return read_message(stream);
}

Codec::Outcome<void> Codec::write_request(std::string_view /*protocol*/, ByteStream& stream, Request request) const {
  return write_message(stream, std::optional<wire::Message>(std::move(request)));
}

Codec::Outcome<void> Codec::write_response(std::string_view /*protocol*/, ByteStream& stream,
                                           Response response) const {
  return write_message(stream, std::move(response));
}

}  // namespace quibex::p2p::rendezvous
