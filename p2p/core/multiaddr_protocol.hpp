#pragma once
// The multiaddr protocols we read and write, with their codes from the multiformats protocol
// table, and the shape of each one's value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quibex::p2p {

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dccp = 33,
  Ip6 = 41,
  Ip6zone = 42,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  Sctp = 132,
  Udp = 273,
  WebrtcDirect = 280,
  Webrtc = 281,
  P2pCircuit = 290,
  P2p = 421,
  Https = 443,
  Tls = 448,
  Sni = 449,
  Noise = 454,
  Quic = 460,
  QuicV1 = 461,
  Webtransport = 465,
  Ws = 477,
  Wss = 478,
  Http = 480,
};

enum class ValueKind {
  None,     // no value: /quic-v1
  Ip4,      // 4 bytes, dotted decimal
  Ip6,      // 16 bytes, RFC 5952 text
  Port,     // 2 bytes big-endian, decimal
  Text,     // length-prefixed UTF-8 without '/': host names, zones
  PeerId,   // length-prefixed multihash, base58btc text
};

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind value;
};

std::optional<ProtocolInfo> protocol_by_code(std::uint64_t code);
// Accepts the legacy name "ipfs" for p2p.
std::optional<ProtocolInfo> protocol_by_name(std::string_view name);
// Every protocol of the enum has an entry.
const ProtocolInfo& protocol_info(Protocol protocol);

}  // namespace quibex::p2p
