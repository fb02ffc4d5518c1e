/*
 * Negotiates which protocol a stream will carry, for the proposing side, the answering side and
 * the lazy dialer. All three are built on the same pair of primitives, one that frames a text and
 * one that reads the next framed text. Inside, a broken rule travels as a Violation and a stream
 * failure as an IoException; the public coroutines run their side through guarded, which turns
 * both into a NegotiationError. Nothing is kept between calls but the position of the stream
 * itself.
 */
#include "p2p/transport/multistream_select.hpp"

#include "p2p/core/varint.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quibex::p2p {

namespace asio = boost::asio;

namespace {

// Held without the newline, because answers are compared after receive has stripped it.
constexpr std::string_view kNotAvailable = "na";

// The remote broke the message rules; caught at the edge of this file.
struct Violation {
  // Becomes NegotiationError::detail, to which display() adds its own prefix.
  std::string detail;
};

NegotiationError violation_error(std::string detail) {
  return {NegotiationError::Kind::ProtocolViolation, std::move(detail), std::nullopt};
}

NegotiationError io_error(IoError error) { return {NegotiationError::Kind::Io, {}, std::move(error)}; }

NegotiationError unsupported_error() { return {NegotiationError::Kind::Unsupported, {}, std::nullopt}; }

// The size must stay below the limit, not reach it, because the newline counts too: 1023
// characters make a message of exactly 1024 bytes.
bool sendable(std::string_view text) {
  return !text.empty() && text.size() < kMaxMultistreamMessage && text.find('\n') == std::string_view::npos;
}

void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
  if (!sendable(text)) throw std::invalid_argument("not a sendable multistream-select message");
  // The length covers the text and its newline, so "na" is framed as 3, 'n', 'a', '\n'.
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

asio::awaitable<void> send(ByteStream& stream, std::string_view text) {
  co_await stream.write_all(encode_multistream_message(text));
}

// The next message without its newline; nullopt when the stream ends before its first byte.
asio::awaitable<std::optional<std::string>> receive(ByteStream& stream) {
  std::array<std::uint8_t, max_varint_bytes> prefix{};
  std::size_t have = 0;
  std::uint64_t length = 0;
  for (;;) {
    // One byte at a time: the message's end is not known until the prefix is.
    const std::size_t got = co_await stream.read_some(std::span(prefix).subspan(have, 1));
    // A stream that ends between messages may be a dialer giving up, which the caller has to
    // judge; one that ends inside the prefix has cut a message short.
    if (got == 0) {
      if (have == 0) co_return std::nullopt;
      throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
    }
    ++have;
    auto decoded = decode_varint(std::span<const std::uint8_t>(prefix).first(have));
    if (decoded) {
      length = decoded->value;
      break;
    }
    // Truncated only means that more prefix bytes are needed, so the loop goes on; other decoding
    // errors cannot be mended by reading further.
    if (decoded.error() != VarintError::Truncated) throw Violation{"malformed length prefix"};
    // Two varint bytes already cover every length up to the limit.
    if (have == 2) throw Violation{"message longer than 1024 bytes"};
  }
  // Two prefix bytes can still express up to 16383, so the limit is checked here, before the
  // remote's number decides an allocation.
  if (length > kMaxMultistreamMessage) throw Violation{"message longer than 1024 bytes"};
  // Even an empty text has its newline, so the smallest valid length is 1. The check also keeps
  // text.back() below from running on an empty string.
  if (length == 0) throw Violation{"empty message"};
  std::string text(length, '\0');
  co_await read_exact(stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (text.back() != '\n') throw Violation{"message does not end with a newline"};
  text.pop_back();
  if (text.find('\n') != std::string::npos) throw Violation{"newline inside a message"};
  co_return text;
}

// For the places where the remote still owes a message, so that a clean end of the stream is a
// failure as well.
asio::awaitable<std::string> receive_required(ByteStream& stream) {
  auto message = co_await receive(stream);
  if (!message) throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
  co_return std::move(*message);
}

asio::awaitable<void> expect_header(ByteStream& stream) {
  // Named first: GCC 12 mishandles a coroutine's temporary inside a condition.
  const std::string first = co_await receive_required(stream);
  if (first != kMultistreamProtocol) {
    throw Violation{"expected the multistream-select header"};
  }
}

// Runs one side of the negotiation, turning what it throws into an error value.
asio::awaitable<Result<std::string, NegotiationError>> guarded(asio::awaitable<Result<std::string, NegotiationError>> side) {
  // An awaitable does not start running until it is awaited, so whatever the side throws surfaces
  // inside this try. Exceptions other than these two pass through to the caller.
  try {
    co_return co_await std::move(side);
  } catch (const Violation& v) {
    co_return fail(violation_error(v.detail));
  } catch (const IoException& e) {
    co_return fail(io_error(e.error()));
  }
}

asio::awaitable<Result<std::string, NegotiationError>> dialer_side(ByteStream& stream,
                                                                 std::span<const std::string> protocols) {
  // The header and the first proposal go out together; the listener answers both in order.
  std::vector<std::uint8_t> opening;
  append_message(opening, kMultistreamProtocol);
  append_message(opening, protocols.front());
  co_await stream.write_all(opening);
  co_await expect_header(stream);
  // Answers arrive in the order of the proposals, so answer i belongs to protocols[i]. With two
  // protocols, a first "na" sends the second one, and another "na" finds i + 1 == 2 and ends as
  // Unsupported.
  for (std::size_t i = 0;; ++i) {
    const std::string answer = co_await receive_required(stream);
    if (answer == protocols[i]) co_return answer;
    if (answer != kNotAvailable) throw Violation{"answer is neither the proposal nor \"na\""};
    if (i + 1 == protocols.size()) co_return fail(unsupported_error());
    co_await send(stream, protocols[i + 1]);
  }
}

// Only reads, as the proposal went out earlier. The protocol is taken by value so that the
// coroutine's frame owns it across the suspensions.
asio::awaitable<Result<std::string, NegotiationError>> lazy_answer(ByteStream& stream, std::string protocol) {
  co_await expect_header(stream);
  const std::string answer = co_await receive_required(stream);
  if (answer == protocol) co_return answer;
  if (answer == kNotAvailable) co_return fail(unsupported_error());
  throw Violation{"answer is neither the proposal nor \"na\""};
}

asio::awaitable<Result<std::string, NegotiationError>> listener_side(ByteStream& stream,
                                                                   std::span<const std::string> supported) {
  // Sent before the dialer's header is read, so a dialer that waits for this header first is not
  // left hanging.
  co_await send(stream, kMultistreamProtocol);
  co_await expect_header(stream);
  bool refused = false;
  for (;;) {
    auto proposal = co_await receive(stream);
    if (!proposal) {
      // After at least one "na" the end of the stream means the dialer ran out of proposals;
      // without one it never proposed anything, which counts as a stream failure.
      if (refused) co_return fail(unsupported_error());
      throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
    }
    // The match is exact and the first acceptable proposal wins, so the dialer's order of
    // preference decides and the order of `supported` does not matter.
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      co_await send(stream, *proposal);
      co_return std::move(*proposal);
    }
    // "ls" is not offered: it is refused like any unknown protocol.
    co_await send(stream, kNotAvailable);
    refused = true;
  }
}

}  // namespace

std::string NegotiationError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "protocol not supported";
    case Kind::ProtocolViolation: return "multistream-select protocol violation: " + detail;
    case Kind::Io: return "multistream-select I/O failure: " + (io ? io->display() : std::string("unknown"));
  }
  // Reached only if kind holds a value outside the enumerators.
  return "multistream-select failure";
}

std::vector<std::uint8_t> encode_multistream_message(std::string_view text) {
  std::vector<std::uint8_t> out;
  append_message(out, text);
  return out;
}

asio::awaitable<Result<std::string, NegotiationError>> select_one(ByteStream& stream,
                                                                std::span<const std::string> protocols) {
  // dialer_side takes protocols.front() without looking, so an empty list must end here.
  if (protocols.empty()) co_return fail(unsupported_error());
  // Every name is checked before anything is written: append_message would throw
  // std::invalid_argument for a bad one, which guarded does not catch, and perhaps only after
  // earlier proposals had gone out.
  if (!std::all_of(protocols.begin(), protocols.end(), [](const std::string& p) { return sendable(p); })) {
    co_return fail(io_error(IoError::custom(IoErrorKind::InvalidInput, "protocol name cannot be sent")));
  }
  co_return co_await guarded(dialer_side(stream, protocols));
}

// The same bytes as the opening of dialer_side, so a listener cannot tell the two apart. Throws
// std::invalid_argument when the protocol cannot be sent.
std::vector<std::uint8_t> lazy_proposal(std::string_view protocol) {
  std::vector<std::uint8_t> out;
  append_message(out, kMultistreamProtocol);
  append_message(out, protocol);
  return out;
}

asio::awaitable<Result<std::string, NegotiationError>> read_lazy_answer(ByteStream& stream, std::string protocol) {
  co_return co_await guarded(lazy_answer(stream, std::move(protocol)));
}

// `supported` is only viewed, so the caller must keep the strings alive until the negotiation has
// finished.
asio::awaitable<Result<std::string, NegotiationError>> negotiate(ByteStream& stream,
                                                               std::span<const std::string> supported) {
  co_return co_await guarded(listener_side(stream, supported));
}

}  // namespace quibex::p2p
