/*
 * Answers lookups of multiaddr protocols by code, by name or by enum value from one constant
 * table, which ties each protocol to its text name and the kind of value it carries. The lookups
 * scan that table from the front, so a new protocol needs a row here besides its enumerator.
 */
#include "p2p/core/multiaddr_protocol.hpp"

#include <array>
#include <stdexcept>

namespace quibex::p2p {

namespace {

// The size is written out: a count above the number of rows would leave zeroed entries at the end,
// and code 0 would then be found.
constexpr std::array<ProtocolInfo, 25> table{{
    {Protocol::Ip4, "ip4", ValueKind::Ip4},
    {Protocol::Tcp, "tcp", ValueKind::Port},
    {Protocol::Dccp, "dccp", ValueKind::Port},
    {Protocol::Ip6, "ip6", ValueKind::Ip6},
    {Protocol::Ip6zone, "ip6zone", ValueKind::Text},
    {Protocol::Dns, "dns", ValueKind::Text},
    {Protocol::Dns4, "dns4", ValueKind::Text},
    {Protocol::Dns6, "dns6", ValueKind::Text},
    {Protocol::Dnsaddr, "dnsaddr", ValueKind::Text},
    {Protocol::Sctp, "sctp", ValueKind::Port},
    {Protocol::Udp, "udp", ValueKind::Port},
    {Protocol::WebrtcDirect, "webrtc-direct", ValueKind::None},
    {Protocol::Webrtc, "webrtc", ValueKind::None},
    {Protocol::P2pCircuit, "p2p-circuit", ValueKind::None},
    {Protocol::P2p, "p2p", ValueKind::PeerId},
    {Protocol::Https, "https", ValueKind::None},
    {Protocol::Tls, "tls", ValueKind::None},
    {Protocol::Sni, "sni", ValueKind::Text},
    {Protocol::Noise, "noise", ValueKind::None},
    {Protocol::Quic, "quic", ValueKind::None},
    {Protocol::QuicV1, "quic-v1", ValueKind::None},
    {Protocol::Webtransport, "webtransport", ValueKind::None},
    {Protocol::Ws, "ws", ValueKind::None},
    {Protocol::Wss, "wss", ValueKind::None},
    {Protocol::Http, "http", ValueKind::None},
}};

}  // namespace

// Widens the enum instead of narrowing the code, so 4294967300 (2^32 + 4) is not mistaken for ip4.
std::optional<ProtocolInfo> protocol_by_code(std::uint64_t code) {
  for (const auto& info : table)
    if (static_cast<std::uint64_t>(info.protocol) == code) return info;
  return std::nullopt;
}

std::optional<ProtocolInfo> protocol_by_name(std::string_view name) {
  // The alias yields the p2p row, so text rebuilt from its name says "p2p".
  if (name == "ipfs") return protocol_info(Protocol::P2p);
  for (const auto& info : table)
    if (info.name == name) return info;
  return std::nullopt;
}

const ProtocolInfo& protocol_info(Protocol protocol) {
  for (const auto& info : table)
    if (info.protocol == protocol) return info;
  // Reached when an enum value has no row.
  throw std::invalid_argument("multiaddr protocol missing from the table");
}

}  // namespace quibex::p2p
