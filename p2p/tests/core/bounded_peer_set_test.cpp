// A set of peers with a cap: the oldest go, and may come back as new.

#include "p2p/core/bounded_peer_set.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quibex::p2p::test {
namespace {

TEST(BoundedPeerSet, ForgetsTheOldestAndTakesItAgainAsNew) {
  BoundedPeerSet set(2);
  const PeerId a = random_peer(), b = random_peer(), c = random_peer();
  EXPECT_TRUE(set.insert(a));
  EXPECT_TRUE(set.insert(b));
  EXPECT_FALSE(set.insert(a));  // already there: not made younger either
  EXPECT_TRUE(set.insert(c));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.contains(a));
  EXPECT_EQ(std::vector<PeerId>(set.begin(), set.end()), (std::vector<PeerId>{b, c}));
  EXPECT_TRUE(set.insert(a));
  EXPECT_EQ(std::vector<PeerId>(set.begin(), set.end()), (std::vector<PeerId>{c, a}));

  BoundedPeerSet none(0);
  EXPECT_TRUE(none.insert(a));
  EXPECT_FALSE(none.contains(a));
}

}  // namespace
}  // namespace quibex::p2p::test
