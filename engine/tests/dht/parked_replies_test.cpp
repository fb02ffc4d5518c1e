// Callers parked under a peer: the ones that gave up are pruned, the others answered in order.

#include "engine/dht/parked_replies.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quibex::engine::test {
namespace {

using p2p::test::random_peer;

// A parked caller: its receiver, which the test drops to give up.
struct Caller {
  std::optional<async::OneshotReceiver<EngineResult<void>>> receiver;
};

Caller park(ParkedReplies& parked, const p2p::PeerId& peer) {
  auto [reply, receiver] = async::make_oneshot<EngineResult<void>>();
  parked.park(peer, std::move(reply));
  return Caller{std::move(receiver)};
}

TEST(ParkedReplies, CallersThatGaveUpArePrunedWhenOthersParkAndOnDemand) {
  ParkedReplies parked;
  const auto a = random_peer();
  const auto b = random_peer();
  std::vector<Caller> gone;
  for (int i = 0; i < 100; ++i) gone.push_back(park(parked, random_peer()));
  auto first = park(parked, a);
  auto dropped = park(parked, a);
  auto second = park(parked, a);
  EXPECT_EQ(parked.size(), 103u);

  gone.clear();  // every one of them gave up
  dropped.receiver.reset();
  auto other = park(parked, b);
  EXPECT_EQ(parked.size(), 3u);

  other.receiver.reset();
  parked.prune();
  EXPECT_EQ(parked.size(), 2u);

  auto waiting = parked.take(a);
  ASSERT_EQ(waiting.size(), 2u);
  first.receiver.reset();  // tells the two apart: they come in the order parked
  EXPECT_FALSE(waiting[0].receiver_alive());
  EXPECT_TRUE(waiting[1].receiver_alive());
  EXPECT_TRUE(parked.take(a).empty());
  EXPECT_EQ(parked.size(), 0u);
}

}  // namespace
}  // namespace quibex::engine::test
