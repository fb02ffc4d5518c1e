#pragma once
// The rendezvous messages as they travel, before the client makes sense of them: namespaces
// and records are left as the remote sent them. A status is kept as the ErrorCode it stands
// for (absent: OK); a number no status has makes the message undecodable.

#include "common/result.hpp"
#include "p2p/protocols/rendezvous/error_code.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::rendezvous::wire {

using Bytes = std::vector<std::uint8_t>;

struct Register {
  std::string ns;
  Bytes signed_peer_record;  // a signed envelope holding a peer record
  std::optional<std::uint64_t> ttl;
  bool operator==(const Register&) const = default;
};

struct RegisterResponse {
  std::optional<ErrorCode> error;
  std::string status_text;
  std::optional<std::uint64_t> ttl;
  bool operator==(const RegisterResponse&) const = default;
};

struct Unregister {
  std::string ns;
  bool operator==(const Unregister&) const = default;
};

struct Discover {
  std::optional<std::string> ns;
  std::optional<std::uint64_t> limit;
  std::optional<Bytes> cookie;
  bool operator==(const Discover&) const = default;
};

struct DiscoverResponse {
  std::vector<Register> registrations;
  std::optional<Bytes> cookie;
  std::optional<ErrorCode> error;
  std::string status_text;
  bool operator==(const DiscoverResponse&) const = default;
};

using Message = std::variant<Register, RegisterResponse, Unregister, Discover, DiscoverResponse>;

// The protobuf body, without its length.
Bytes encode(const Message& message);
// Refuses bytes that are no protobuf Message, a message without a known type or without the
// body its type names, and an unknown status.
Result<Message, std::string> decode(std::span<const std::uint8_t> body);

}  // namespace quibex::p2p::rendezvous::wire
