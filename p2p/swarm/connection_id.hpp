#pragma once
// Identifiers the swarm hands out: one per connection (pending or established) and one per
// listener. Unique for the life of the swarm, never reused.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace quibex::p2p {

struct ConnectionId {
  std::uint64_t value = 0;

  // "ConnectionId(7)", as log lines show it.
  std::string debug() const { return "ConnectionId(" + std::to_string(value) + ")"; }
  auto operator<=>(const ConnectionId&) const = default;
};

struct ListenerId {
  std::uint64_t value = 0;

  std::string debug() const { return "ListenerId(" + std::to_string(value) + ")"; }
  auto operator<=>(const ListenerId&) const = default;
};

}  // namespace quibex::p2p

template <>
struct std::hash<quibex::p2p::ConnectionId> {
  std::size_t operator()(const quibex::p2p::ConnectionId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

template <>
struct std::hash<quibex::p2p::ListenerId> {
  std::size_t operator()(const quibex::p2p::ListenerId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
