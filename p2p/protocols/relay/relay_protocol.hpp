#pragma once
// The client's side of the Circuit Relay v2 messages: reserving a slot at a relay and opening a
// circuit through it (hop protocol), accepting a circuit the relay brings (stop protocol), and
// checking the voucher a relay signs for a reservation. Messages are protobuf, each behind its
// unsigned-varint length.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/relay/relay_limit.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::relay {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

enum class Status : std::uint32_t {
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

// The wire name ("OK", "NO_RESERVATION", ...), or "UNKNOWN(<code>)".
std::string status_name(std::uint32_t code);

// What a relay vouches for, in a signed envelope (domain "libp2p-relay-rsvp", payload type 0x0302).
struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;  // Unix time, seconds
};

std::vector<std::uint8_t> seal_voucher(const Voucher& voucher, const Keypair& relay_key);
// The voucher, when it is signed by `relay`'s key and names `relay` and `local`.
Result<Voucher, std::string> check_voucher(std::span<const std::uint8_t> envelope, const PeerId& relay,
                                           const PeerId& local);

struct Reservation {
  std::uint64_t expire = 0;  // Unix time, seconds
  std::optional<Limit> limit;
};

// Sends RESERVE and reads the relay's answer; a refusal, a malformed answer or a voucher that
// does not hold up is an error text.
boost::asio::awaitable<Result<Reservation, std::string>> reserve(ByteStream& stream, PeerId relay, PeerId local);

// Sends CONNECT for `destination` and reads the relay's answer: the circuit's limit, or why
// there is no circuit (the status name, e.g. "NO_RESERVATION", is in the text).
boost::asio::awaitable<Result<std::optional<Limit>, std::string>> connect(ByteStream& stream, PeerId destination);

struct StopConnect {
  PeerId source;
  std::optional<Limit> limit;
};

// Reads the relay's CONNECT on a stop stream; an error is the status to answer with. The stream
// ending first or failing is an IoException.
boost::asio::awaitable<Result<StopConnect, Status>> read_stop_connect(ByteStream& stream);
boost::asio::awaitable<void> write_stop_status(ByteStream& stream, Status status);

// How long to wait before renewing a reservation that expires at `expire` (Unix seconds) when
// it is `now`: three quarters of the time left, so that a renewal has the last quarter to get
// through. Nothing when the reservation has already expired.
std::optional<std::chrono::milliseconds> renewal_delay(std::chrono::system_clock::time_point now,
                                                       std::uint64_t expire);

}  // namespace quibex::p2p::relay
