/*
 * Lists the IPv4 and IPv6 addresses of this machine's network interfaces, one entry per address,
 * so a name can repeat; if the system query fails, the list is empty.
 */
#include "p2p/transport/interface_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace quibex::p2p {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      // Both sides are in network byte order, so nothing is swapped.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      found.push_back({entry->ifa_name, boost::asio::ip::address_v4(bytes)});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // Link-local addresses are ambiguous without their scope id.
      found.push_back({entry->ifa_name, boost::asio::ip::address_v6(bytes, in6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quibex::p2p
