/*
 * Picks the address to announce: a configured value wins, otherwise the routing table's
 * default-route interfaces are matched against the machine's addresses, with loopback as the last
 * resort.
 */
#include "engine/dht/advertise_ip.hpp"

#include "common/env.hpp"
#include "p2p/transport/interface_addresses.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace quibex::engine {
namespace {

// Also true for an empty string, so a variable set to nothing counts as not configured.
bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Interfaces with an IPv4 route to 0.0.0.0, from the kernel's routing table.
std::set<std::string> default_route_interfaces() {
  std::set<std::string> names;
  // If the file cannot be opened, the reads fail, the set stays empty and the caller falls back to
  // loopback.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // column titles
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination;
    if (fields >> interface >> destination && destination == "00000000") names.insert(interface);
  }
  return names;
}

std::string primary_ipv4() {
  const auto interfaces = default_route_interfaces();
  if (interfaces.empty()) return "127.0.0.1";
  // With several matching interfaces, the order of this list decides, as the set only answers
  // membership.
  for (const auto& entry : p2p::interface_addresses()) {
    if (entry.address.is_v4() && interfaces.contains(entry.interface)) return entry.address.to_string();
  }
  return "127.0.0.1";
}

}  // namespace

std::string resolve_advertise_ip() {
  if (auto configured = env_text("ADVERTISE_IP"); configured && !is_blank(*configured)) return *configured;
  return primary_ipv4();
}

}  // namespace quibex::engine
