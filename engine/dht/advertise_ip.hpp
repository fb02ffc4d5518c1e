#pragma once
// The IPv4 address a node in Normal mode announces as its external address.

#include <string>

namespace quibex::engine {

// ADVERTISE_IP exactly as set when it is not blank; else the first IPv4 address of the first
// network interface that carries a default route; else "127.0.0.1". Never fails.
std::string resolve_advertise_ip();

}  // namespace quibex::engine
