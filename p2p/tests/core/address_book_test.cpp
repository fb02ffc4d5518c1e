// The bounded memory of peers' addresses.

#include "p2p/core/address_book.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

// Distinct addresses that differ only in their port, so a list of them can be written as a list of
// numbers.
Multiaddr port(int n) { return addr("/ip4/127.0.0.1/tcp/" + std::to_string(n)); }

std::vector<Multiaddr> ports(std::initializer_list<int> numbers) {
  std::vector<Multiaddr> out;
  for (const int n : numbers) out.push_back(port(n));
  return out;
}

TEST(AddressBook, ForgetsThePeerUpdatedLongestAgo) {
  AddressBook book(AddressBook::Limits{.peers = 2});
  const PeerId a = random_peer(), b = random_peer(), c = random_peer();
  book.add(a, port(1));
  book.add(b, port(2));
  EXPECT_EQ(book.addresses(a), ports({1}));  // looking is not updating
  book.add(a, port(11));                      // updating is
  // A third peer is one more than the limit of two. Port 11 refreshed a after b was added, so b is
  // now the one updated longest ago and makes room.
  book.add(c, port(3));

  EXPECT_EQ(book.size(), 2u);
  EXPECT_FALSE(book.contains(b));
  EXPECT_TRUE(book.addresses(b).empty());
  EXPECT_EQ(book.addresses(a), ports({1, 11}));
  EXPECT_EQ(book.addresses(c), ports({3}));
}

TEST(AddressBook, KeepsAPeersMostRecentAddressesWithoutDuplicates) {
  AddressBook book(AddressBook::Limits{.peers = 10, .addresses_per_peer = 3});
  const PeerId a = random_peer();
  book.add(a, ports({1, 2, 3}));
  book.add(a, port(2));  // reported again: the most recent now, not a second entry
  EXPECT_EQ(book.addresses(a), ports({1, 3, 2}));
  // The entries 1, 3, 2 with 4 and 5 behind them are two too many for three places, so 1 and 3
  // fall off the front.
  book.add(a, ports({4, 5}));  // the oldest go
  EXPECT_EQ(book.addresses(a), ports({2, 4, 5}));
  // These four exceed the limit by themselves: all the stored ones go, and so does 6, the first of
  // the new.
  book.add(a, ports({6, 7, 8, 9}));
  EXPECT_EQ(book.addresses(a), ports({7, 8, 9}));

  // replace() keeps the front of an overlong list, where add() keeps the back: 23 is lost here,
  // while add() would have lost 20.
  book.replace(a, ports({20, 21, 22, 23}));
  EXPECT_EQ(book.addresses(a), ports({20, 21, 22}));
  book.add(random_peer(), std::vector<Multiaddr>{});  // nothing to keep: no entry
  EXPECT_EQ(book.size(), 1u);
}

TEST(AddressBook, AFloodOfPeersStaysWithinTheDefaults) {
  AddressBook book;
  const PeerId first = random_peer();
  book.add(first, port(1));
  // With the first peer that makes 1,101, so 101 must go at the default limit of 1,000, the first
  // among them.
  for (int n = 0; n < 1'100; ++n) {
    std::vector<Multiaddr> many;
    for (int i = 0; i < 20; ++i) many.push_back(port(i + 2));
    book.add(random_peer(), many);
  }
  EXPECT_EQ(book.size(), 1'000u);
  EXPECT_FALSE(book.contains(first));
}

TEST(AddressBook, ZeroLimitsKeepNothing) {
  // With either limit at zero, a peer must not leave even an empty entry, hence the check of
  // size() as well.
  for (const auto limits : {AddressBook::Limits{.peers = 0}, AddressBook::Limits{.addresses_per_peer = 0}}) {
    AddressBook book(limits);
    const PeerId a = random_peer();
    book.add(a, port(1));
    book.replace(a, ports({1}));
    EXPECT_TRUE(book.addresses(a).empty());
    EXPECT_EQ(book.size(), 0u);
  }
}

}  // namespace
}  // namespace quibex::p2p::test
