#pragma once
// Multiaddrs: self-describing network addresses such as /ip4/127.0.0.1/tcp/4001/p2p/12D3KooW...,
// in their text and binary forms. A Multiaddr is a list of components, each a protocol and its
// value; only well-formed components can be built, so every Multiaddr converts both ways.

#include "common/result.hpp"
#include "p2p/core/multiaddr_protocol.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/to_string_formatter.hpp"

#include <boost/asio/ip/address.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p {

class Component {
 public:
  static Component ip(const boost::asio::ip::address& address);  // ip4 or ip6
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component p2p(const PeerId& peer);
  static Component p2p_circuit();
  // A protocol without a value (quic-v1, ws, tls, ...). Throws std::invalid_argument for one
  // that needs a value.
  static Component plain(Protocol protocol);
  // Any protocol from the text of its value, as it stands in a multiaddr text.
  static Result<Component, std::string> parse(Protocol protocol, std::string_view value);
  // Any protocol from the bytes of its value, without the length prefix of variable values.
  static Result<Component, std::string> from_value(Protocol protocol, std::span<const std::uint8_t> value);

  Protocol protocol() const { return protocol_; }
  std::string_view name() const;
  // The value in binary form (empty for plain protocols).
  const std::vector<std::uint8_t>& value() const { return value_; }
  // The value in text form (empty for plain protocols).
  std::string value_text() const;
  // "/name" or "/name/value".
  std::string to_string() const;

  auto operator<=>(const Component&) const = default;

 private:
  Component(Protocol protocol, std::vector<std::uint8_t> value) : protocol_(protocol), value_(std::move(value)) {}

  Protocol protocol_ = Protocol::Ip4;
  std::vector<std::uint8_t> value_;
};

class Multiaddr {
 public:
  using const_iterator = std::vector<Component>::const_iterator;

  Multiaddr() = default;  // the empty address: no components
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // The text form. Refuses "" and "/", text that does not begin with "/" (no trimming of
  // blanks), unknown protocols and malformed values; one or more trailing "/" are ignored.
  // Errors are short lower-case descriptions.
  static Result<Multiaddr, std::string> parse(std::string_view text);
  // The binary form: each component is its varint protocol code followed by its value
  // (fixed size, or varint length and bytes).
  static Result<Multiaddr, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  void append(Component component) { components_.push_back(std::move(component)); }
  Multiaddr with(Component component) const&;
  Multiaddr with(Component component) &&;

  const std::vector<Component>& components() const { return components_; }
  const_iterator begin() const { return components_.begin(); }
  const_iterator end() const { return components_.end(); }
  std::size_t size() const { return components_.size(); }
  bool empty() const { return components_.empty(); }

  // The peer of the last /p2p/ component.
  std::optional<PeerId> peer_id() const;
  // The port of the first /tcp/ component.
  std::optional<std::uint16_t> tcp_port() const;
  // The address of the first /ip4/ or /ip6/ component.
  std::optional<boost::asio::ip::address> ip_address() const;
  // True for an address through a relay (it holds /p2p-circuit).
  bool is_relayed() const;

  auto operator<=>(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

}  // namespace quibex::p2p

template <>
struct std::hash<quibex::p2p::Multiaddr> {
  std::size_t operator()(const quibex::p2p::Multiaddr& address) const noexcept;
};

template <>
struct fmt::formatter<quibex::p2p::Multiaddr> : quibex::p2p::ToStringFormatter<quibex::p2p::Multiaddr> {};
