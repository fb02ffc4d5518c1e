// The key space (SHA-256 positions, XOR distance, bucket numbers), the k-bucket routing table
// and the in-memory record store with its limits and expiry.

#include "p2p/core/keys.hpp"
#include "p2p/protocols/kad/kad_key.hpp"
#include "p2p/protocols/kad/memory_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace quibex::p2p::kad {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::random_peer;

TEST(KadKeySpace, PositionIsTheSha256OfTheKeyBytes) {
  const auto point = KeySpacePoint::of(Key::from_text("abc"));
  // The digest is written out rather than computed, so a change of hash, of byte order, or
  // anything mixed into the key before hashing fails here.
  const std::array<std::uint8_t, 32> expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(point.hash(), expected);
  // A peer's position is that of its id bytes.
  const auto peer = random_peer();
  EXPECT_EQ(KeySpacePoint::of(peer), KeySpacePoint::of(Key::from_peer(peer)));
}

// Byte 0 is the most significant, so the bucket is 8 * (31 - byte) plus the position of the
// highest set bit in that byte. For byte 30 with 0x01 that is 8 * 1 + 0 = 8, and for byte 0 with
// 0xff it is 248 + 7 = 255.
TEST(KadKeySpace, BucketIndexIsTheHighestDifferingBit) {
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    std::size_t bucket;
  };
  for (const auto& c : std::vector<Case>{{31, 0x01, 0}, {31, 0x80, 7}, {30, 0x01, 8}, {0, 0x01, 248}, {0, 0xff, 255}}) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[c.byte] = c.value;
    bytes[31] |= (c.byte == 31 ? 0 : 1);  // lower bits do not change the bucket
    EXPECT_EQ(Distance(bytes).bucket_index(), c.bucket) << "byte " << c.byte << " value " << int(c.value);
  }
  // A zero distance has no set bit and so no bucket; callers get nullopt, which must not be
  // confused with bucket 0.
  EXPECT_EQ(Distance().bucket_index(), std::nullopt);
}

TEST(KadKeySpace, DistanceIsSymmetricXorAndZeroOnlyToItself) {
  const auto a = KeySpacePoint::of(Key::from_text("a"));
  const auto b = KeySpacePoint::of(Key::from_text("b"));
  EXPECT_EQ(a.distance(b), b.distance(a));
  EXPECT_EQ(a.distance(a), Distance());
  std::array<std::uint8_t, 32> x{};
  // The XOR is rebuilt here from the two hashes, because symmetry and a zero self-distance would
  // also hold for other metrics.
  for (std::size_t i = 0; i < 32; ++i) x[i] = a.hash()[i] ^ b.hash()[i];
  EXPECT_EQ(a.distance(b), Distance(x));
}

TEST(KadRoutingTable, ClosestMatchesABruteForceOrdering) {
  const auto local = random_peer();
  RoutingTable table(local, 20);
  std::vector<PeerId> peers;
  for (int i = 0; i < 60; ++i) {
    auto peer = random_peer();
    // Only accepted peers enter the reference list. About half of the 60 share bucket 255, which
    // holds 20, so some are normally refused. At least 20 are accepted, since no bucket can be
    // full before that.
    if (table.add(peer, addr("/ip4/127.0.0.1/tcp/1000")) == RoutingUpdate::Added) peers.push_back(peer);
  }
  ASSERT_EQ(table.size(), peers.size());
  const auto target = KeySpacePoint::of(Key::from_text("chunk:ab"));
  // The order is by distance to the target, not to the local peer whose distances define the
  // buckets. XOR with a fixed point gives distinct positions distinct distances, so there are no
  // ties to make the order ambiguous.
  std::sort(peers.begin(), peers.end(), [&](const PeerId& x, const PeerId& y) {
    return target.distance(KeySpacePoint::of(x)) < target.distance(KeySpacePoint::of(y));
  });
  const auto closest = table.closest(target, 7);
  ASSERT_EQ(closest.size(), 7u);
  for (std::size_t i = 0; i < closest.size(); ++i) EXPECT_EQ(closest[i].peer, peers[i]) << i;
  // Asking for more peers than the table holds returns all of them.
  EXPECT_EQ(table.closest(target, 1000).size(), peers.size());
}

TEST(KadRoutingTable, FullBucketKeepsItsPeersUntilOneIsRemoved) {
  const auto local = random_peer();
  RoutingTable table(local, 2);
  // Nearly every random peer falls into the farthest bucket (255).
  std::map<std::size_t, std::vector<PeerId>> by_bucket;
  // Half of all random positions differ from the local one in the top bit, so three peers for
  // bucket 255 take about six draws.
  while (by_bucket[255].size() < 3) {
    auto peer = random_peer();
    // The unchecked dereference relies on a random peer never being the local one, whose zero
    // distance has no bucket.
    by_bucket[*table.bucket_of(peer)].push_back(peer);
  }
  const auto& far = by_bucket[255];
  // A peer without a known address still takes one of the two places.
  EXPECT_EQ(table.add(far[0], std::nullopt), RoutingUpdate::Added);
  EXPECT_EQ(table.add(far[1], addr("/ip4/127.0.0.1/tcp/1")), RoutingUpdate::Added);
  // The newcomer is turned away; neither older peer is evicted for it, not even the one without an
  // address.
  EXPECT_EQ(table.add(far[2], addr("/ip4/127.0.0.1/tcp/2")), RoutingUpdate::BucketFull);
  EXPECT_FALSE(table.contains(far[2]));
  EXPECT_EQ(table.bucket(255).size(), 2u);

  EXPECT_TRUE(table.remove(far[0]));
  EXPECT_EQ(table.add(far[2], addr("/ip4/127.0.0.1/tcp/2")), RoutingUpdate::Added);
  EXPECT_TRUE(table.contains(far[2]));
}

TEST(KadRoutingTable, AddressesAccumulatePerPeerAndTheLocalPeerIsNeverAdded) {
  const auto local = random_peer();
  RoutingTable table(local, 20);
  const auto peer = random_peer();
  EXPECT_EQ(table.add(peer, addr("/ip4/127.0.0.1/tcp/1")), RoutingUpdate::Added);
  // A known peer gains an address instead of a second entry, so the size checked below stays 1.
  EXPECT_EQ(table.add(peer, addr("/ip4/127.0.0.1/tcp/2")), RoutingUpdate::AddressAdded);
  EXPECT_EQ(table.add(peer, addr("/ip4/127.0.0.1/tcp/1")), RoutingUpdate::Unchanged);
  EXPECT_EQ(table.addresses(peer), (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/2")}));
  EXPECT_EQ(table.add(local, addr("/ip4/127.0.0.1/tcp/3")), RoutingUpdate::LocalPeer);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.addresses(random_peer()).empty());
}

// Only the length of the value matters to the limits. The expiry is left empty, so a test that
// needs one sets it on the result.
Record record_of_size(std::string key, std::size_t size) {
  return Record{Key::from_text(key), std::vector<std::uint8_t>(size, 7), std::nullopt, std::nullopt};
}

TEST(KadMemoryStore, DefaultLimits) {
  const StoreConfig config;
  EXPECT_EQ(config.max_records, 1024u);
  EXPECT_EQ(config.max_value_bytes, 66'560u);
  EXPECT_EQ(config.max_providers_per_key, 20u);
  // This limit is checked only as a lower bound, so raising it does not break the test.
  EXPECT_GE(config.max_provided_keys, 1'000'000u);
}

TEST(KadMemoryStore, RefusesWhatIsOverItsLimits) {
  const auto local = random_peer();
  StoreConfig config;
  config.max_records = 2;
  config.max_provided_keys = 2;
  MemoryStore store(local, config);

  // The value limit is inclusive: 66,560 bytes are stored and one more is refused. This test
  // leaves max_value_bytes at its default, so changing that default breaks it here too.
  EXPECT_TRUE(store.put(record_of_size("manifest:a", 66'560)).has_value());
  auto too_large = store.put(record_of_size("manifest:b", 66'561));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(debug(too_large.error()), "ValueTooLarge");
  // The refused put left nothing behind, so the same key can now take the second and last record
  // slot.
  EXPECT_TRUE(store.put(record_of_size("manifest:b", 1)).has_value());
  auto full = store.put(record_of_size("manifest:c", 1));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(debug(full.error()), "MaxRecords");
  // Replacing a record under a key it has is not a new record.
  EXPECT_TRUE(store.put(record_of_size("manifest:a", 3)).has_value());
  EXPECT_EQ(store.get(Key::from_text("manifest:a"))->value.size(), 3u);

  const auto provide = [&](std::string key, const PeerId& who) {
    return store.add_provider(ProviderRecord{Key::from_text(key), who, std::nullopt, {}});
  };
  EXPECT_TRUE(provide("chunk:1", local).has_value());
  EXPECT_TRUE(provide("chunk:2", local).has_value());
  EXPECT_TRUE(provide("chunk:2", local).has_value());  // again: not a new key
  auto refused = provide("chunk:3", local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(debug(refused.error()), "MaxProvidedKeys");
  // Other peers' provider entries are not counted against this node.
  EXPECT_TRUE(provide("chunk:3", random_peer()).has_value());
  // Only the local peer's two keys are listed; chunk:3 is held for another peer alone.
  EXPECT_EQ(store.provided().size(), 2u);
}

TEST(KadMemoryStore, KeepsAtMostTheProvidersPerKeyWithoutDuplicates) {
  const auto local = random_peer();
  StoreConfig config;
  config.max_providers_per_key = 3;
  MemoryStore store(local, config);
  const auto key = Key::from_text("chunk:x");
  const auto first = random_peer();
  EXPECT_TRUE(store.add_provider(ProviderRecord{key, first, std::nullopt, {addr("/ip4/127.0.0.1/tcp/1")}}).has_value());
  // A repeated announcement replaces the provider's addresses, unlike the routing table, which
  // collects them.
  EXPECT_TRUE(store.add_provider(ProviderRecord{key, first, std::nullopt, {addr("/ip4/127.0.0.1/tcp/2")}}).has_value());
  // Two places are left for four newcomers. The surplus is dropped while the call still reports
  // success, so a caller cannot tell from the result whether its entry was kept.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store.add_provider(ProviderRecord{key, random_peer(), std::nullopt, {}}).has_value());
  const auto providers = store.providers(key);
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].provider, first);
  EXPECT_EQ(providers[0].addresses, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/2")});
}

TEST(KadMemoryStore, OtherPeersGetNoMoreThanTheirShareOfProviderKeys) {
  const auto local = random_peer();
  StoreConfig config;
  config.max_keys_for_others = 3;
  config.max_keys_per_other_provider = 2;
  config.max_addresses_per_provider = 2;
  MemoryStore store(local, config);
  const auto a = random_peer();
  const auto b = random_peer();
  const auto c = random_peer();
  const auto provide = [&](const std::string& key, const PeerId& who) {
    const std::vector<Multiaddr> addresses{addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.1/tcp/2"),
                                           addr("/ip4/10.0.0.1/tcp/3")};
    // Entries beyond the limits for other peers are also dropped with a success result, so the
    // test has to look at the stored providers to see what was kept.
    EXPECT_TRUE(store.add_provider(ProviderRecord{Key::from_text(key), who, std::nullopt, addresses}).has_value());
  };
  const auto providers_of = [&](const std::string& key) {
    std::vector<PeerId> out;
    for (const auto& p : store.providers(Key::from_text(key))) out.push_back(p.provider);
    return out;
  };

  provide("chunk:1", a);
  provide("chunk:2", a);
  provide("chunk:3", a);  // a's share is full
  provide("chunk:3", b);
  // Keys 1, 2 and 3 use up the total of three. b holds only chunk:3 and is within its own share of
  // two, so it is the total that turns this one away.
  provide("chunk:4", b);  // every key for others is taken
  provide("chunk:1", b);  // a key already held for others takes another peer
  provide("chunk:4", local);  // this node's own keys are not counted
  EXPECT_EQ(providers_of("chunk:1"), (std::vector<PeerId>{a, b}));
  EXPECT_EQ(providers_of("chunk:2"), std::vector<PeerId>{a});
  EXPECT_EQ(providers_of("chunk:3"), std::vector<PeerId>{b});
  EXPECT_EQ(providers_of("chunk:4"), std::vector<PeerId>{local});
  EXPECT_EQ(store.keys_for_others(), 3u);
  // Three addresses were announced and the list was cut to two; the entry itself was kept.
  EXPECT_EQ(store.providers(Key::from_text("chunk:2"))[0].addresses.size(), 2u);

  // What a peer gives up, or what expires, makes room again.
  store.remove_provider(Key::from_text("chunk:2"), a);
  // a was the only provider of chunk:2, so the key itself stops counting.
  EXPECT_EQ(store.keys_for_others(), 2u);
  provide("chunk:5", c);
  // a is down to one key and within its share, but keys 1, 3 and 5 fill the total again.
  provide("chunk:6", a);
  EXPECT_EQ(providers_of("chunk:5"), std::vector<PeerId>{c});
  EXPECT_TRUE(providers_of("chunk:6").empty());
  const auto now = Clock::now();
  // Announcing again gives a's existing entry an expiry. Times are passed in from here on, so
  // nothing has to sleep.
  ASSERT_TRUE(store.add_provider(ProviderRecord{Key::from_text("chunk:1"), a, now + 1s, {}}).has_value());
  // With b gone, the expiry of a's entry empties chunk:1 and frees its key; otherwise b would keep
  // it counted and chunk:6 would be refused again.
  store.remove_provider(Key::from_text("chunk:1"), b);
  store.remove_expired(now + 2s);
  provide("chunk:6", a);
  EXPECT_EQ(providers_of("chunk:6"), std::vector<PeerId>{a});
}

TEST(KadMemoryStore, ExpiredRecordsAndProvidersAreGone) {
  const auto local = random_peer();
  MemoryStore store(local);
  const auto now = Clock::now();
  auto soon = record_of_size("manifest:soon", 1);
  soon.expires = now + 10s;
  auto later = record_of_size("manifest:later", 1);
  later.expires = now + 100s;
  ASSERT_TRUE(store.put(soon).has_value());
  ASSERT_TRUE(store.put(later).has_value());
  const auto key = Key::from_text("chunk:p");
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, local, now + 10s, {}}).has_value());
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, random_peer(), now + 100s, {}}).has_value());

  EXPECT_TRUE(store.get(soon.key, now + 9s).has_value());
  // The expiry moment itself already counts as expired: a record due at 10 s is readable at 9 s
  // and gone at 10 s.
  EXPECT_FALSE(store.get(soon.key, now + 10s).has_value());
  EXPECT_TRUE(store.get(later.key, now + 10s).has_value());
  EXPECT_EQ(store.providers(key, now + 11s).size(), 1u);
  // No time is passed here and the real clock has barely moved, so an earlier call with a later
  // time must have dropped the entry. Reads change the store, and the order of these checks
  // matters.
  EXPECT_TRUE(store.provided().empty());  // the local entry expired with it

  // This is past the last expiry at 100 s, so both the remaining record and the remaining provider
  // have to go.
  store.remove_expired(now + 101s);
  EXPECT_TRUE(store.records().empty());
  EXPECT_TRUE(store.providers(key, now + 101s).empty());
}

}  // namespace
}  // namespace quibex::p2p::kad
