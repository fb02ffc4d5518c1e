#pragma once
// Which of the addresses a peer asks to be dialled back at a server will dial. Only addresses
// on the IP the request came from qualify: a server that dialled whatever it was told could be
// aimed at third parties.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace quibex::p2p::autonat {

// Reachable from the public internet: not private, loopback, link-local, shared, documentation,
// benchmarking, reserved, unspecified or multicast space (IPv4-mapped IPv6 as its IPv4).
bool is_global_ip(const boost::asio::ip::address& address);

// The addresses of `requested` that begin with the IP of `observed` (the remote address of
// the connection the request came on), are not relayed, name no peer other than `peer`, and,
// with `only_global_ips`, are global; in the order given, without duplicates, at most `max`.
std::vector<Multiaddr> dial_back_addresses(const PeerId& peer, std::span<const Multiaddr> requested,
                                           const Multiaddr& observed, bool only_global_ips, std::size_t max);

}  // namespace quibex::p2p::autonat
