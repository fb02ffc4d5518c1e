/*
 * Narrows the addresses a peer asks to be dialled at to those on the IP it was observed at, and
 * tells global IPs from special-purpose ones. The result keeps the requested order, holds no
 * duplicates and never exceeds the given maximum. An empty result is a normal outcome, which the
 * server turns into a refusal.
 */
#include "p2p/protocols/autonat/dial_back_addresses.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quibex::p2p::autonat {

namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

// Packs the octets with the first one highest, the same order `to_uint` gives, so v4(10, 0, 0, 0)
// is 0x0A000000. The casts come first because shifting a large octet by 24 could overflow a signed
// int.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<V4Range, 15> kNonGlobalV4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast included
    {v4(255, 255, 255, 255), 32},
}};

bool in_range(std::uint32_t ip, V4Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (ip & mask) == (range.base & mask);
}

bool is_global_v4(const boost::asio::ip::address_v4& address) {
  const auto ip = address.to_uint();
  return std::none_of(kNonGlobalV4.begin(), kNonGlobalV4.end(), [ip](V4Range range) { return in_range(ip, range); });
}

bool is_global_v6(const boost::asio::ip::address_v6& address) {
  // Must come first: a private IPv4 address in mapped form matches none of the IPv6 tests below
  // and would pass as global.
  if (address.is_v4_mapped()) return is_global_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address));
  if (address.is_unspecified() || address.is_loopback() || address.is_link_local() || address.is_multicast()) return false;
  const auto bytes = address.to_bytes();
  // Masking off the lowest bit covers both 0xfc and 0xfd.
  if ((bytes[0] & 0xfe) == 0xfc) return false;  // unique local fc00::/7
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

bool is_global_ip(const boost::asio::ip::address& address) {
  return address.is_v4() ? is_global_v4(address.to_v4()) : is_global_v6(address.to_v6());
}

std::vector<Multiaddr> dial_back_addresses(const PeerId& peer, std::span<const Multiaddr> requested,
                                           const Multiaddr& observed, bool only_global_ips, std::size_t max) {
  std::vector<Multiaddr> chosen;
  const auto observed_ip = observed.ip_address();
  // Without an observed IP there is nothing to compare against, and the loop dereferences it.
  if (!observed_ip || observed.is_relayed()) return chosen;
  for (const auto& address : requested) {
    // Counts the addresses kept, not those looked at, so skipped ones do not use up the limit.
    if (chosen.size() >= max) break;
    // An IP and something to reach there (a bare IP or a DNS name is nothing to dial back).
    if (address.size() < 2) continue;
    const auto first = address.components().front().protocol();
    if (first != Protocol::Ip4 && first != Protocol::Ip6) continue;
    // Only the IP has to match. A peer observed on port 50000 may ask for port 4001, as the source
    // port of an outgoing connection is often not the one it listens on.
    if (address.ip_address() != observed_ip || address.is_relayed()) continue;
    if (only_global_ips && !is_global_ip(*observed_ip)) continue;
    // An address that names no peer is accepted; one that names a different peer is not.
    if (const auto named = address.peer_id(); named && *named != peer) continue;
    if (std::find(chosen.begin(), chosen.end(), address) != chosen.end()) continue;
    chosen.push_back(address);
  }
  return chosen;
}

}  // namespace quibex::p2p::autonat
