// The bounded memory of peers' listen addresses.

#include "p2p/core/keys.hpp"
#include "p2p/protocols/identify/peer_address_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quibex::p2p::identify {
namespace {

// Checks which entries the cache gives up when it is full and that a capacity of zero is allowed,
// with a freshly generated id for each peer.
PeerId new_peer() { return PeerId::from_public_key(Keypair::generate_ed25519().public_key()); }

std::vector<Multiaddr> at(const char* text) { return {Multiaddr::parse(text).value()}; }

TEST(PeerAddressCache, ForgetsThePeerUpdatedLongestAgo) {
  PeerAddressCache cache(2);
  const PeerId a = new_peer(), b = new_peer(), c = new_peer();
  cache.put(a, at("/ip4/127.0.0.1/tcp/1"));
  cache.put(b, at("/ip4/127.0.0.1/tcp/2"));
  EXPECT_EQ(cache.get(a), at("/ip4/127.0.0.1/tcp/1"));  // looking is not updating
  cache.put(a, at("/ip4/127.0.0.1/tcp/11"));             // updating is
  // The second put of a made b the entry updated longest ago. A third peer in a cache of two
  // therefore pushes out b, although a was inserted first.
  cache.put(c, at("/ip4/127.0.0.1/tcp/3"));

  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.get(b).empty());
  EXPECT_EQ(cache.get(a), at("/ip4/127.0.0.1/tcp/11"));
  EXPECT_EQ(cache.get(c), at("/ip4/127.0.0.1/tcp/3"));
}

TEST(PeerAddressCache, ACapacityOfZeroKeepsNothing) {
  PeerAddressCache cache(0);
  const PeerId a = new_peer();
  // The put must be accepted quietly and leave nothing behind, not even the newest entry.
  cache.put(a, at("/ip4/127.0.0.1/tcp/1"));
  EXPECT_TRUE(cache.get(a).empty());
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quibex::p2p::identify
