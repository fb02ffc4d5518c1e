#pragma once
// The addresses other peers saw this node at (identify's observed addresses, reported as
// external-address candidates): what AutoNAT asks to be dialled at and what a hole punch
// offers. Only direct addresses count; a relayed one says nothing about this node's own
// reachability.

#include "p2p/core/multiaddr.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace quibex::p2p {

class ObservedAddresses {
 public:
  // Remembers at most `limit` addresses, forgetting the oldest first.
  explicit ObservedAddresses(std::size_t limit) : limit_(limit) {}

  // A fresh sighting makes an address the newest; relayed ones are ignored.
  void add(const Multiaddr& address);

  // The observed addresses, newest first, then those of each list in `more` in order; relayed
  // and repeated addresses left out.
  std::vector<Multiaddr> direct_with(std::initializer_list<const std::vector<Multiaddr>*> more) const;

 private:
  std::size_t limit_;
  std::vector<Multiaddr> newest_last_;
};

}  // namespace quibex::p2p
