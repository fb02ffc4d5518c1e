#pragma once
// Identifiers of the requests one behaviour sends and receives. Each kind counts up from 1
// for the life of the behaviour and is never reused.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace quibex::p2p::request_response {

struct OutboundRequestId {
  std::uint64_t value = 0;

  // "OutboundRequestId(3)", as log lines show it.
  std::string debug() const;
  auto operator<=>(const OutboundRequestId&) const = default;
};

struct InboundRequestId {
  std::uint64_t value = 0;

  // "InboundRequestId(3)".
  std::string debug() const;
  auto operator<=>(const InboundRequestId&) const = default;
};

}  // namespace quibex::p2p::request_response

template <>
struct std::hash<quibex::p2p::request_response::OutboundRequestId> {
  std::size_t operator()(const quibex::p2p::request_response::OutboundRequestId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct std::hash<quibex::p2p::request_response::InboundRequestId> {
  std::size_t operator()(const quibex::p2p::request_response::InboundRequestId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
