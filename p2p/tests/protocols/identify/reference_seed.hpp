#pragma once
// A running reference seed with its address and peer id parsed, for interop tests.

#include "p2p/core/multiaddr.hpp"
#include "testing/reference_peer.hpp"

#include <stdexcept>

namespace quibex::p2p::test {

struct ReferenceSeed {
  ReferenceSeed() : address(parse(peer.addr())), id(address.peer_id().value()) {}

  static Multiaddr parse(const std::string& text) {
    auto parsed = Multiaddr::parse(text);
    if (!parsed) throw std::runtime_error("the seed printed an unreadable address: " + text);
    return *parsed;
  }

  quibex::testing::ReferencePeer peer;
  Multiaddr address;  // with its /p2p/ part
  PeerId id;
};

}  // namespace quibex::p2p::test
