#pragma once
// Protocol negotiation with multistream-select 1.0: each message is a uvarint length, the
// text and "\n". Both sides open with "/multistream/1.0.0"; the dialer then proposes
// protocols one by one and the listener echoes the one it takes or answers "na".
//
// Reads never take a byte past the last negotiation message, so data that the remote sends
// right behind it stays in the stream for the protocol that was chosen.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
// The largest message accepted, newline included.
inline constexpr std::size_t kMaxMultistreamMessage = 1024;

struct NegotiationError {
  enum class Kind {
    Unsupported,        // no protocol both sides speak
    ProtocolViolation,  // the remote broke the message rules
    Io,                 // the stream failed
  };
  Kind kind = Kind::Io;
  std::string detail;         // what the violation was
  std::optional<IoError> io;  // the stream's failure

  std::string display() const;
};

// Proposes `protocols` in order until the listener takes one; returns the one it took.
boost::asio::awaitable<Result<std::string, NegotiationError>> select_one(ByteStream& stream,
                                                                       std::span<const std::string> protocols);

// Answers proposals until one is in `supported`; returns it. A dialer that gives up (closes
// the stream) after being refused is reported as Unsupported.
boost::asio::awaitable<Result<std::string, NegotiationError>> negotiate(ByteStream& stream,
                                                                      std::span<const std::string> supported);

// Lazy selection of a single protocol. The dialer sends the header and its one proposal with
// the stream's first data, without waiting, and reads the listener's answer (its header and
// the echo) only before the first bytes it reads: a round trip less per stream. A listener
// that refuses takes the data behind the proposal for another proposal and gives up on the
// stream; the dialer learns of the refusal from the answer.
std::vector<std::uint8_t> lazy_proposal(std::string_view protocol);
boost::asio::awaitable<Result<std::string, NegotiationError>> read_lazy_answer(ByteStream& stream,
                                                                             std::string protocol);

// One message in wire form; throws std::invalid_argument for text that cannot be sent (empty,
// containing a newline, or longer than the message limit).
std::vector<std::uint8_t> encode_multistream_message(std::string_view text);

}  // namespace quibex::p2p
