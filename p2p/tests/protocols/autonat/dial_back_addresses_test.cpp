// Which addresses a server dials back: only the requester's observed IP, global when asked,
// never relayed, never another peer's, bounded.

#include "p2p/protocols/autonat/dial_back_addresses.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::autonat {
namespace {

using test::addr;

// Tables of inputs and expected results check the two address rules directly, with no swarm,
// connection or dial involved. `is_global_ip` judges a single IP, and `dial_back_addresses`
// filters a requested list against the observed address, using the global rule only when its flag
// is set. Results are compared as whole vectors, so the order of the surviving addresses counts as
// well.
TEST(DialBackAddresses, GlobalIpsAreTold) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},        {"8.8.8.8", true},         {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},     {"192.168.1.1", false},    {"127.0.0.1", false},    {"169.254.1.1", false},
      {"100.64.0.1", false},    {"100.128.0.1", true},     {"0.0.0.0", false},      {"192.0.2.1", false},
      {"198.18.0.1", false},    {"203.0.113.9", false},    {"224.0.0.1", false},    {"255.255.255.255", false},
      {"2606:4700::1", true},   {"::1", false},            {"::", false},           {"fe80::1", false},
      {"fd00::1", false},       {"2001:db8::1", false},    {"ff02::1", false},      {"::ffff:10.0.0.1", false},
      {"::ffff:1.2.3.4", true},
  };
  for (const auto& [text, global] : cases) {
    EXPECT_EQ(is_global_ip(boost::asio::ip::make_address(text)), global) << text;
  }
}

TEST(DialBackAddresses, OnlyAddressesOnTheObservedIpQualify) {
  const auto peer = test::random_peer();
  const auto other = test::random_peer();
  const auto observed = addr("/ip4/1.2.3.4/tcp/55123");
  struct Case {
    const char* name;
    std::vector<Multiaddr> requested;
    bool only_global;
    std::vector<Multiaddr> expected;
  };
  const Case cases[] = {
      {"same ip, other ports",
       {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/1.2.3.4/udp/4001/quic-v1")},
       true,
       {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/1.2.3.4/udp/4001/quic-v1")}},
      {"another ip is never taken",
       {addr("/ip4/5.6.7.8/tcp/4001"), addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/192.168.1.2/tcp/4001")},
       true,
       {addr("/ip4/1.2.3.4/tcp/4001")}},
      {"relayed, bare, dns and duplicates are dropped",
       {addr("/ip4/1.2.3.4/tcp/1/p2p/" + other.to_string() + "/p2p-circuit"), addr("/ip4/1.2.3.4"),
        addr("/dns4/example.com/tcp/1"), addr("/ip4/1.2.3.4/tcp/2"), addr("/ip4/1.2.3.4/tcp/2")},
       true,
       {addr("/ip4/1.2.3.4/tcp/2")}},
      {"another peer's address is dropped, our own kept",
       {addr("/ip4/1.2.3.4/tcp/1/p2p/" + other.to_string()), addr("/ip4/1.2.3.4/tcp/2/p2p/" + peer.to_string())},
       true,
       {addr("/ip4/1.2.3.4/tcp/2/p2p/" + peer.to_string())}},
  };
  for (const auto& c : cases) {
    // The limit of 16 is larger than any list in the table, so whatever is missing was dropped by
    // a rule and not by the bound.
    EXPECT_EQ(dial_back_addresses(peer, c.requested, observed, c.only_global, 16), c.expected) << c.name;
  }

  // The same list is tried with the flag on and off. The IPs match both times, so only the global
  // rule can make the difference.
  const auto loopback = addr("/ip4/127.0.0.1/tcp/50000");
  const std::vector<Multiaddr> local{addr("/ip4/127.0.0.1/tcp/4001")};
  EXPECT_TRUE(dial_back_addresses(peer, local, loopback, true, 16).empty()) << "a loopback IP is not global";
  EXPECT_EQ(dial_back_addresses(peer, local, loopback, false, 16), local);

  const auto relayed = addr("/ip4/1.2.3.4/tcp/1/p2p/" + other.to_string() + "/p2p-circuit");
  const std::vector<Multiaddr> on_ip{addr("/ip4/1.2.3.4/tcp/4001")};
  EXPECT_TRUE(dial_back_addresses(peer, on_ip, relayed, true, 16).empty()) << "a relayed observation names no IP of the peer";
}

TEST(DialBackAddresses, AtMostTheLimitAreTaken) {
  std::vector<Multiaddr> many;
  for (int port = 1; port <= 20; ++port) many.push_back(addr("/ip4/1.2.3.4/tcp/" + std::to_string(port)));
  // Ports 1 to 20 are offered and the first 16 kept, so the last one is `many[15]`, port 16.
  const auto chosen = dial_back_addresses(test::random_peer(), many, addr("/ip4/1.2.3.4/tcp/9"), true, 16);
  ASSERT_EQ(chosen.size(), 16u);
  EXPECT_EQ(chosen.front(), many.front());
  EXPECT_EQ(chosen.back(), many[15]);
}

}  // namespace
}  // namespace quibex::p2p::autonat
