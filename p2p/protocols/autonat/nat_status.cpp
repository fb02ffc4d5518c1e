/*
 * Gives a reachability status as text; the address is shown just for Public, the one kind that
 * carries one.
 */
#include "p2p/protocols/autonat/nat_status.hpp"

namespace quibex::p2p::autonat {

std::string NatStatus::debug() const {
  switch (kind_) {
    case Kind::Public:
      return "Public(" + address_.to_string() + ")";
    case Kind::Private:
      return "Private";
    case Kind::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace quibex::p2p::autonat
