// The rendezvous client against the JavaScript reference seed's rendezvous point on 127.0.0.1:
// registrations are granted the seed's default ttl and refused below its minimum, and a second
// swarm (and the seed's own view) finds the registered record intact; a registration by the
// probe, another implementation, is found by our discovery.

#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "p2p/tests/protocols/rendezvous/rendezvous_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
namespace rdv = rendezvous;
using namespace std::chrono_literals;

// A default that differs from the two hours a client assumes when a point names none, and a
// minimum above the smallest ttl we ask for.
const std::vector<std::string> kSeedArgs = {"--rdv-default-ttl", "7300", "--rdv-min-ttl", "600"};

std::vector<std::string> texts(const std::vector<Multiaddr>& addresses) {
  std::vector<std::string> out;
  for (const auto& address : addresses) out.push_back(address.to_string());
  return out;
}

TEST(RendezvousInterop, RegisterAtTheSeedAndDiscoverFromAnotherSwarm) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed_peer(kSeedArgs);
  const auto seed_address = ReferenceSeed::parse(seed_peer.addr());
  const PeerId seed_id = seed_address.peer_id().value();
  const std::vector<Multiaddr> external = {addr("/ip4/192.0.2.7/tcp/4001"), addr("/ip4/198.51.100.3/tcp/4002")};
  std::string registered_id;

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        const auto ns = rdv_namespace("quibex");

        // Without an external address nothing is sent.
        auto lonely = rendezvous_node(pool);
        co_await connect_to(*lonely, seed_address);
        auto refused = co_await register_at(*lonely, ns, seed_id, std::nullopt);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error(), rdv::RegisterError::NoExternalAddresses);

        auto registrant = rendezvous_node(pool);
        registered_id = registrant->peer_id().to_string();
        for (const auto& address : external) co_await add_external_address(*registrant, address);
        co_await connect_to(*registrant, seed_address);
        auto sent = co_await register_at(*registrant, ns, seed_id, std::nullopt);
        CO_ASSERT_TRUE(sent.has_value());
        const auto registered = co_await wait_event<rdv::Registered>(*registrant);
        EXPECT_EQ(registered.rendezvous_node, seed_id);
        EXPECT_EQ(registered.ns, ns);
        EXPECT_EQ(registered.ttl, 7300u);

        // Below the seed's minimum.
        auto too_short = co_await register_at(*registrant, ns, seed_id, 60);
        CO_ASSERT_TRUE(too_short.has_value());
        const auto failed = co_await wait_event<rdv::RegisterFailed>(*registrant);
        EXPECT_EQ(failed.rendezvous_node, seed_id);
        EXPECT_EQ(failed.error, rdv::ErrorCode::InvalidTtl);

        auto seeker = rendezvous_node(pool);
        co_await connect_to(*seeker, seed_address);
        co_await discover(*seeker, ns, seed_id);
        const auto discovered = co_await wait_event<rdv::Discovered>(*seeker);
        EXPECT_EQ(discovered.rendezvous_node, seed_id);
        const auto& found = discovered.registrations;
        auto theirs = std::find_if(found.begin(), found.end(), [&](const rdv::Registration& registration) {
          return registration.record.peer == registrant->peer_id();
        });
        CO_ASSERT_TRUE(theirs != found.end());
        EXPECT_EQ(theirs->ns, ns);
        EXPECT_EQ(theirs->record.addresses, external);
        EXPECT_GT(theirs->ttl, 7000u);
        EXPECT_LE(theirs->ttl, 7300u);
        EXPECT_FALSE(discovered.cookie.bytes.empty());
        EXPECT_EQ(discovered.cookie.ns, ns);
        const auto offered = co_await offered_addresses(*seeker, registrant->peer_id());
        EXPECT_EQ(offered, external);

        // Asked again with the cookie, the seed has nothing newer.
        co_await discover(*seeker, ns, seed_id, discovered.cookie);
        co_await eventually([&] { return events_of<rdv::Discovered>(*seeker).size() == 2; });
        EXPECT_TRUE(events_of<rdv::Discovered>(*seeker).back().registrations.empty());
      },
      4, 60s);

  // The seed took the record as ours, with our addresses.
  const auto event = seed_peer.wait_for_event("rendezvous_register", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["from"], registered_id);
  EXPECT_EQ((*event)["status"], "OK");
  EXPECT_EQ((*event)["addrs"].get<std::vector<std::string>>(), texts(external));
}

TEST(RendezvousInterop, FindsAPeerTheProbeRegistered) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  const auto probe = quibex::testing::run_probe({"rdv-register", seed.peer.addr(), "--ns", "quibex"});
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  const auto out = probe.json();
  const std::string probe_id = out["probe_peer_id"];

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        auto seeker = rendezvous_node(pool);
        co_await connect_to(*seeker, seed.address);
        co_await discover(*seeker, rdv_namespace("quibex"), seed.id);
        const auto discovered = co_await wait_event<rdv::Discovered>(*seeker);
        auto found = std::find_if(
            discovered.registrations.begin(), discovered.registrations.end(),
            [&](const rdv::Registration& registration) { return registration.record.peer.to_string() == probe_id; });
        CO_ASSERT_TRUE(found != discovered.registrations.end());
        EXPECT_EQ(found->ns.text(), "quibex");
        // The probe listened on 127.0.0.1 and registered what it listened on.
        std::vector<std::string> registered;
        for (const auto& address : out["registered_addrs"]) registered.push_back(address.get<std::string>());
        CO_ASSERT_TRUE(!found->record.addresses.empty());
        for (const auto& address : found->record.addresses) {
          const auto text = address.to_string();
          EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                                  [&](const std::string& r) { return r.rfind(text, 0) == 0; }))
              << text;
        }
      },
      4, 60s);
}

}  // namespace
}  // namespace quibex::p2p::test
