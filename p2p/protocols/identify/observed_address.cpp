/*
 * Builds the addresses other peers may dial: an observed address is returned as it is, or its IP
 * is combined with what follows the IP in our own TCP listen addresses.
 */
#include "p2p/protocols/identify/observed_address.hpp"

#include <algorithm>

namespace quibex::p2p::identify {

namespace {

bool is_ip(const Component& component) {
  return component.protocol() == Protocol::Ip4 || component.protocol() == Protocol::Ip6;
}

// /ip4|ip6/<address>/tcp/<port>, the form whose port we can swap.
bool is_ip_tcp(const Multiaddr& address) {
  return address.size() >= 2 && is_ip(address.components()[0]) && address.components()[1].protocol() == Protocol::Tcp;
}

}  // namespace

std::vector<Multiaddr> external_candidates(const Multiaddr& observed, Endpoint our_role,
                                           const std::vector<Multiaddr>& listen_addrs) {
  if (observed.empty()) return {};
  if (our_role == Endpoint::Listener) return {observed};
  if (!is_ip_tcp(observed)) return {};
  std::vector<Multiaddr> candidates;
  for (const auto& listen : listen_addrs) {
    // A relayed address starts with the relay's IP, so swapping that would point at the wrong
    // host.
    if (!is_ip_tcp(listen) || listen.is_relayed()) continue;
    std::vector<Component> components = listen.components();
    components[0] = observed.components()[0];
    Multiaddr candidate(std::move(components));
    // Listen addresses that differ only in IP, say two interfaces on port 4001, become equal here.
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

}  // namespace quibex::p2p::identify
