/*
 * Converts addresses made of protocol components between their text form, their binary form and a
 * component list, and answers questions about that list. Both decoders look up each protocol to
 * learn what kind of value follows, cut that value out, and pass it to Component::parse or
 * Component::from_value for checking. The formatters and accessors rely on that check: they index
 * value bytes and dereference decoded peer ids without testing again. A new value kind therefore
 * needs its rule in both factories, in fixed_size and in value_text.
 */
#include "p2p/core/multiaddr.hpp"

#include "common/utf8.hpp"
#include "p2p/core/varint.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quibex::p2p {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Unlike std::isdigit, this ignores the locale and is defined for negative char values.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Dotted decimal, four parts of 0 to 255 without leading zeros (which some readers take as octal).
std::optional<Bytes> parse_ip4(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    // At most three digits are taken, so the value stays below 1000. In "1234" the 4 is left over
    // and fails the test for a dot or for the end of the text.
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    // Refuses an empty part, a leading zero and anything above 255: "0" passes, while "01" and
    // "256" do not.
    if (i == start || (i - start > 1 && text[start] == '0') || value > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  // Catches text after the fourth part, as in "1.2.3.4.5".
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<Bytes> parse_ip6(std::string_view text) {
  // Zones have their own protocol (ip6zone); the address itself never carries one.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports bad text through `ec` instead of throwing.
  const auto address = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  const auto bytes = address.to_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<Bytes> parse_port(std::string_view text) {
  // Five digits are at most 99999, so the sum below cannot overflow before the range check.
  // Leading zeros are accepted here: "0080" is port 80.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  for (char ch : text) value = value * 10 + static_cast<unsigned>(ch - '0');
  if (value > 0xffff) return std::nullopt;
  // High byte first: port 4001 is 0x0fa1 and becomes the bytes 0x0f, 0xa1.
  return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
}

std::string format_ip4(std::span<const std::uint8_t> b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::", IPv4-mapped addresses with a dotted tail.
std::string format_ip6(std::span<const std::uint8_t> b) {
  if (std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff)
    return "::ffff:" + format_ip4(b.subspan(12));

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // A start of 8 lies past the last group and means that there is no run to shorten.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  // A single zero group is written out as "0", not as "::".
  if (best_length < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5. After "::" the index moves to 6,
    // the loop's own step makes it 7, and the last group gives "2001:db8::1". With all groups zero
    // the result is just "::".
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// A slash inside the value would split into two parts when the address is written as text and
// parsed again. Component::from_value applies the same rule to binary input, so such a value
// cannot come in that way either.
std::optional<Bytes> parse_text_value(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos || !is_valid_utf8(text)) return std::nullopt;
  return Bytes(text.begin(), text.end());
}

std::string as_text(const Bytes& value) { return std::string(value.begin(), value.end()); }

// The value size that the protocol alone determines. No result means that the binary form carries
// a varint length before the value. Zero is a real answer: a protocol without a value has neither
// length nor bytes.
std::optional<std::size_t> fixed_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::None: return 0;
    case ValueKind::Ip4: return 4;
    case ValueKind::Ip6: return 16;
    case ValueKind::Port: return 2;
    case ValueKind::Text:
    case ValueKind::PeerId: return std::nullopt;
  }
  return std::nullopt;
}

// Needs a value of two bytes, high byte first, as parse_port and port_bytes produce.
std::uint16_t port_of(const Bytes& value) { return static_cast<std::uint16_t>(value[0] << 8 | value[1]); }

Bytes port_bytes(std::uint16_t port) { return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}; }

}  // namespace

// An IPv6 address stays Ip6 even when it maps an IPv4 one. A scope id is lost, since to_bytes()
// returns just the 16 address bytes.
Component Component::ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return Component(Protocol::Ip4, Bytes(bytes.begin(), bytes.end()));
  }
  const auto bytes = address.to_v6().to_bytes();
  return Component(Protocol::Ip6, Bytes(bytes.begin(), bytes.end()));
}

Component Component::tcp(std::uint16_t port) { return Component(Protocol::Tcp, port_bytes(port)); }

Component Component::udp(std::uint16_t port) { return Component(Protocol::Udp, port_bytes(port)); }

// Stores the bare id bytes; the length in front of them is added only by Multiaddr::to_bytes.
Component Component::p2p(const PeerId& peer) { return Component(Protocol::P2p, peer.bytes()); }

Component Component::p2p_circuit() { return Component(Protocol::P2pCircuit, {}); }

// A protocol that needs a value throws here instead of giving a Result, so callers must pass one
// that takes none.
Component Component::plain(Protocol protocol) {
  if (protocol_info(protocol).value != ValueKind::None)
    throw std::invalid_argument("multiaddr protocol needs a value");
  return Component(protocol, {});
}

Result<Component, std::string> Component::parse(Protocol protocol, std::string_view value) {
  const auto& info = protocol_info(protocol);
  std::optional<Bytes> bytes;
  switch (info.value) {
    case ValueKind::None:
      if (!value.empty()) return fail(fmt::format("{} takes no value", info.name));
      // Makes an empty but present value. Without it the check after the switch would take a
      // protocol without a value for a failed parse.
      bytes.emplace();
      break;
    case ValueKind::Ip4: bytes = parse_ip4(value); break;
    case ValueKind::Ip6: bytes = parse_ip6(value); break;
    case ValueKind::Port: bytes = parse_port(value); break;
    case ValueKind::Text: bytes = parse_text_value(value); break;
    case ValueKind::PeerId: {
      auto peer = PeerId::parse(value);
      // Passes on the peer id's own error text, which would be lost in the general "invalid value"
      // message below.
      if (!peer) return fail(std::move(peer).error());
      bytes = peer->bytes();
      break;
    }
  }
  if (!bytes) return fail(fmt::format("invalid {} value", info.name));
  return Component(protocol, std::move(*bytes));
}

Result<Component, std::string> Component::from_value(Protocol protocol, std::span<const std::uint8_t> value) {
  const auto& info = protocol_info(protocol);
  // For addresses and ports the length is the whole check, since any bytes of the right count are
  // a valid value.
  if (auto size = fixed_size(info.value); size && value.size() != *size)
    return fail(fmt::format("invalid {} value length {}", info.name, value.size()));
  if (info.value == ValueKind::Text &&
      !parse_text_value(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())))
    return fail(fmt::format("invalid {} value", info.name));
  if (info.value == ValueKind::PeerId) {
    // Decoded only to check it; the component keeps the bytes as given.
    auto peer = PeerId::from_bytes(value);
    if (!peer) return fail(std::move(peer).error());
  }
  return Component(protocol, Bytes(value.begin(), value.end()));
}

std::string_view Component::name() const { return protocol_info(protocol_).name; }

std::string Component::value_text() const {
  switch (protocol_info(protocol_).value) {
    case ValueKind::None: return {};
    case ValueKind::Ip4: return format_ip4(value_);
    case ValueKind::Ip6: return format_ip6(value_);
    case ValueKind::Port: return std::to_string(port_of(value_));
    case ValueKind::Text: return as_text(value_);
    // The dereference depends on the value having decoded as a peer id when the component was
    // made.
    case ValueKind::PeerId: return PeerId::from_bytes(value_)->to_string();
  }
  return {};
}

std::string Component::to_string() const {
  std::string out = "/";
  out += name();
  if (protocol_info(protocol_).value != ValueKind::None) {
    out += '/';
    out += value_text();
  }
  return out;
}

Result<Multiaddr, std::string> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text == "/") return fail(std::string("empty multiaddr"));
  if (text.front() != '/') return fail(std::string("multiaddr must begin with /"));
  // As the other libp2p stacks that refuse it: an address written with a trailing "/" is most
  // likely cut short ("/ip4/1.2.3.4/tcp/" missing its port reads the same way).
  if (text.back() == '/') return fail(std::string("multiaddr must not end with /"));

  std::vector<std::string_view> parts;
  for (auto rest = text.substr(1);;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  Multiaddr address;
  // The index moves inside the body, by one part for a protocol without a value and by two for one
  // with a value.
  for (std::size_t i = 0; i < parts.size();) {
    const auto name = parts[i++];
    if (name.empty()) return fail(std::string("empty protocol name"));
    const auto info = protocol_by_name(name);
    if (!info) return fail(fmt::format("unknown protocol: {}", name));
    std::string_view value;
    if (info->value != ValueKind::None) {
      if (i == parts.size()) return fail(fmt::format("missing value for {}", info->name));
      value = parts[i++];
    }
    auto component = Component::parse(info->protocol, value);
    if (!component) return fail(std::move(component).error());
    address.append(std::move(*component));
  }
  return address;
}

Result<Multiaddr, std::string> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail(std::string("empty multiaddr"));
  Multiaddr address;
  while (!bytes.empty()) {
    auto code = decode_varint(bytes);
    if (!code) return fail(fmt::format("invalid protocol code: {}", p2p::to_string(code.error())));
    bytes = bytes.subspan(code->consumed);
    const auto info = protocol_by_code(code->value);
    if (!info) return fail(fmt::format("unknown protocol code {}", code->value));

    std::size_t size = 0;
    if (auto fixed = fixed_size(info->value)) {
      size = *fixed;
    } else {
      auto length = decode_varint(bytes);
      if (!length) return fail(fmt::format("invalid {} value length: {}", info->name, p2p::to_string(length.error())));
      bytes = bytes.subspan(length->consumed);
      // Compared as 64-bit numbers before the cast to std::size_t, so a huge length cannot be
      // narrowed into one that fits.
      if (length->value > bytes.size()) return fail(fmt::format("{} value truncated", info->name));
      size = static_cast<std::size_t>(length->value);
    }
    // This is the check that catches fixed-size values, such as a port with only one byte left;
    // first() requires it.
    if (size > bytes.size()) return fail(fmt::format("{} value truncated", info->name));
    auto component = Component::from_value(info->protocol, bytes.first(size));
    if (!component) return fail(std::move(component).error());
    address.append(std::move(*component));
    bytes = bytes.subspan(size);
  }
  return address;
}

// An address without components gives an empty string, which parse() refuses, so that one case
// does not survive a round trip.
std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& component : components_) out += component.to_string();
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& component : components_) {
    append_varint(out, static_cast<std::uint64_t>(component.protocol()));
    // Tests whether a size is present, not whether it is zero: a protocol without a value has size
    // 0 and gets no length byte. from_bytes makes the same choice, and the two must stay in step.
    if (!fixed_size(protocol_info(component.protocol()).value)) append_varint(out, component.value().size());
    out.insert(out.end(), component.value().begin(), component.value().end());
  }
  return out;
}

// Leaves this address as it was and extends a copy.
Multiaddr Multiaddr::with(Component component) const& {
  Multiaddr copy = *this;
  copy.append(std::move(component));
  return copy;
}

// Chosen for temporaries, so a chain of with() calls moves one component list along instead of
// copying it at each step.
Multiaddr Multiaddr::with(Component component) && {
  append(std::move(component));
  return std::move(*this);
}

// Searches from the end, because in a relayed address the relay's id stands before the circuit and
// the target's after it: ".../p2p/R/p2p-circuit/p2p/D" gives D. If nothing follows the circuit,
// the result is R.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it)
    if (it->protocol() == Protocol::P2p) return *PeerId::from_bytes(it->value());
  return std::nullopt;
}

bool Multiaddr::is_relayed() const {
  return std::any_of(components_.begin(), components_.end(),
                     [](const Component& component) { return component.protocol() == Protocol::P2pCircuit; });
}

// Takes the first TCP component, which in a relayed address belongs to the relay when it is
// written before the circuit. Port 0 is returned as 0, not as a missing port.
std::optional<std::uint16_t> Multiaddr::tcp_port() const {
  for (const auto& component : components_)
    if (component.protocol() == Protocol::Tcp) return port_of(component.value());
  return std::nullopt;
}

// The first Ip4 or Ip6 component decides. Names are not resolved, so an address with neither
// component gives nullopt.
std::optional<boost::asio::ip::address> Multiaddr::ip_address() const {
  for (const auto& component : components_) {
    const auto& value = component.value();
    if (component.protocol() == Protocol::Ip4) {
      // Fits exactly, because the component factories let through only 4 bytes for Ip4 and 16 for
      // Ip6.
      boost::asio::ip::address_v4::bytes_type bytes{};
      std::copy(value.begin(), value.end(), bytes.begin());
      return boost::asio::ip::address_v4(bytes);
    }
    if (component.protocol() == Protocol::Ip6) {
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::copy(value.begin(), value.end(), bytes.begin());
      return boost::asio::ip::address_v6(bytes);
    }
  }
  return std::nullopt;
}

}  // namespace quibex::p2p

// Folds each component's protocol and value bytes into one number, so addresses with the same
// components in the same order hash alike. std::hash promises equal results only within one run of
// the program, so the number must not be stored or sent.
std::size_t std::hash<quibex::p2p::Multiaddr>::operator()(const quibex::p2p::Multiaddr& address) const noexcept {
  std::size_t seed = address.size();
  for (const auto& component : address) {
    const auto& value = component.value();
    const auto part = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())) ^
                      static_cast<std::size_t>(component.protocol());
    // Mixing in shifted copies of the seed makes the order count; a plain xor of the parts would
    // give the same hash for swapped components.
    seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}
