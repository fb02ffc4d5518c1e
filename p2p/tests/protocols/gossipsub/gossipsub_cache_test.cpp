// The message cache's windows and the seen cache's time to live.

#include <gtest/gtest.h>

#include "p2p/protocols/gossipsub/message_cache.hpp"
#include "p2p/protocols/gossipsub/seen_cache.hpp"

namespace quibex::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;

MessageId id_of(std::string text) { return MessageId{std::vector<std::uint8_t>(text.begin(), text.end())}; }

RawMessage on_topic(std::string topic) {
  RawMessage raw;
  raw.topic = std::move(topic);
  return raw;
}

TEST(GossipsubMessageCache, GossipCoversRecentWindowsAndHistoryBoundsTheCache) {
  MessageCache cache(/*history_length=*/3, /*history_gossip=*/2);
  EXPECT_TRUE(cache.put(id_of("a"), on_topic("t")));
  // The id alone decides what counts as a duplicate here: the second put is refused and returns
  // false.
  EXPECT_FALSE(cache.put(id_of("a"), on_topic("t")));
  cache.put(id_of("other"), on_topic("u"));
  cache.shift();
  cache.put(id_of("b"), on_topic("t"));
  // After one shift "b" is in the current window and "a" in the one before, both within the two
  // gossiped windows. The vector comparison also fixes the order, newest window first.
  EXPECT_EQ(cache.gossip_ids("t"), (std::vector<MessageId>{id_of("b"), id_of("a")}));
  EXPECT_EQ(cache.gossip_ids("u"), std::vector<MessageId>{id_of("other")});

  cache.shift();
  // "a" is now three windows old: still served, no longer announced.
  EXPECT_EQ(cache.gossip_ids("t"), std::vector<MessageId>{id_of("b")});
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(cache.get(id_of("a")), nullptr);
  EXPECT_EQ(cache.get(id_of("a"))->topic, "t");

  // The third shift since "a" and "other" were put drops both, as the history is 3 windows. "b"
  // was put one shift later, so it stays until the fourth.
  cache.shift();
  EXPECT_EQ(cache.get(id_of("a")), nullptr);
  EXPECT_EQ(cache.get(id_of("other")), nullptr);
  EXPECT_NE(cache.get(id_of("b")), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  cache.shift();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(GossipsubSeenCache, IdsAreForgottenAfterTheirTimeToLive) {
  SeenCache seen(120s);
  const auto start = SeenCache::Clock::now();
  EXPECT_TRUE(seen.insert(id_of("a"), start));
  // The refused repeat does not renew the entry, since "a" is still forgotten at 120s, counted
  // from its first insert.
  EXPECT_FALSE(seen.insert(id_of("a"), start + 119s));
  EXPECT_TRUE(seen.insert(id_of("b"), start + 60s));
  // "a" is exactly 120s old, which already counts as expired, while "b" is only 60s old.
  seen.expire(start + 120s);
  EXPECT_FALSE(seen.contains(id_of("a")));
  EXPECT_TRUE(seen.contains(id_of("b")));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.insert(id_of("a"), start + 121s));
  seen.expire(start + 500s);
  EXPECT_EQ(seen.size(), 0u);
}

}  // namespace
}  // namespace quibex::p2p::gossipsub
