#pragma once
// The IP addresses of this machine's network interfaces, in the order the system lists them.

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace quibex::p2p {

struct InterfaceAddress {
  std::string interface;
  boost::asio::ip::address address;
};

std::vector<InterfaceAddress> interface_addresses();

}  // namespace quibex::p2p
