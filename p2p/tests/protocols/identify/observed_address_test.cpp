// Which external-address candidates an observed address gives, by the side we took.

#include "p2p/core/keys.hpp"
#include "p2p/protocols/identify/observed_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::p2p::identify {
namespace {

// Passes text forms through external_candidates and gives text back, so the cases read as plain
// addresses. An accepted connection yields the observed address unchanged, while a dialled one
// combines the observed IP with the ports of the TCP listeners. Text that does not parse makes
// value() throw, so a mistyped case fails instead of testing something else.
std::vector<std::string> candidates(const std::string& observed, Endpoint role, const std::vector<std::string>& listen) {
  std::vector<Multiaddr> listen_addrs;
  for (const auto& text : listen) listen_addrs.push_back(Multiaddr::parse(text).value());
  std::vector<std::string> out;
  for (const auto& candidate : external_candidates(Multiaddr::parse(observed).value(), role, listen_addrs)) {
    out.push_back(candidate.to_string());
  }
  return out;
}

TEST(ObservedAddress, OnAnAcceptedConnectionTheObservedAddressItselfIsTheCandidate) {
  // The listener on port 9999 is there to be ignored: its port must not appear in the result.
  EXPECT_EQ(candidates("/ip4/203.0.113.5/tcp/4001", Endpoint::Listener, {"/ip4/127.0.0.1/tcp/9999"}),
            std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});
}

TEST(ObservedAddress, OnADialledConnectionTheObservedIpTakesEachListenPort) {
  const std::string relay = "/p2p/" + PeerId::from_public_key(Keypair::generate_ed25519().public_key()).to_string();
  struct Case {
    const char* name;
    std::string observed;
    std::vector<std::string> listen;
    std::vector<std::string> expected;
  };
  // In the first case the observed port 51234 is dropped and the listeners offer 4001, 4001 and
  // 4002, which gives two candidates. The IPv6 listener adds its port although the observed
  // address is IPv4.
  const std::vector<Case> cases = {
      {"one port per tcp listener, duplicates once",
       "/ip4/203.0.113.5/tcp/51234",
       {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.2/tcp/4001", "/ip6/::1/tcp/4002"},
       {"/ip4/203.0.113.5/tcp/4001", "/ip4/203.0.113.5/tcp/4002"}},
      {"relayed and non-tcp listeners give nothing",
       "/ip4/203.0.113.5/tcp/51234",
       {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit",
        "/ip4/127.0.0.1/udp/4001/quic-v1"},
       {}},
      {"an observed address without ip and tcp gives nothing",
       relay + "/p2p-circuit",
       {"/ip4/127.0.0.1/tcp/4001"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidates(c.observed, Endpoint::Dialer, c.listen), c.expected);
  }
}

}  // namespace
}  // namespace quibex::p2p::identify
