// The rendezvous client in a swarm, against a scripted rendezvous point (a request-response
// swarm that answers from a list): what a registration carries, how answers and failures turn
// into events, that discovered records are verified, offered for dials and forgotten with an
// Expired event when their ttl ends.

#include "p2p/core/peer_record.hpp"
#include "p2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "p2p/tests/protocols/rendezvous/rendezvous_node.hpp"
#include "p2p/tests/protocols/request_response/rr_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
namespace rdv = rendezvous;
namespace wire = rendezvous::wire;
using namespace std::chrono_literals;
using Point = RrNode<rdv::Codec>;

// What the point heard, and what it answers to REGISTER and DISCOVER, in order. It answers an
// UNREGISTER, as points do, with nothing.
struct Script {
  // Returns a copy taken under the lock, so the test can go through it while the responder may
  // still be appending.
  std::vector<wire::Message> heard() {
    std::lock_guard lock(mutex);
    return received;
  }

  // Guards both containers, which the responder changes while the test coroutine runs. The tests
  // fill `answers` without it, before any node exists.
  std::mutex mutex;
  std::vector<wire::Message> received;
  std::deque<wire::Message> answers;
};

std::unique_ptr<Point> scripted_point(asio::any_io_executor pool, std::shared_ptr<Script> script) {
  // The responder shares ownership of the script, so the script lasts as long as the node that
  // calls it.
  auto responder = [script](Point::Behaviour& behaviour, const PeerId&, Point::RequestMessage request) {
    rdv::Codec::Response answer;
    {
      // The lock covers only the script and is released before the response is sent.
      std::lock_guard lock(script->mutex);
      script->received.push_back(request.request);
      // An UNREGISTER is recorded but takes no answer from the list. With one answer queued, an
      // UNREGISTER followed by a DISCOVER leaves that answer for the DISCOVER. When the list has
      // run out, the response stays default-constructed as well.
      if (!std::holds_alternative<wire::Unregister>(request.request) && !script->answers.empty()) {
        answer = std::move(script->answers.front());
        script->answers.pop_front();
      }
    }
    (void)behaviour.send_response(std::move(request.channel), std::move(answer));
  };
  // Inbound only: the point answers requests and makes none itself.
  std::vector<rr::ProtocolEntry> protocols = {{std::string(rdv::kProtocol), rr::ProtocolSupport::Inbound}};
  return std::make_unique<Point>(std::move(pool), std::move(protocols), rr::Config{}, std::move(responder));
}

struct Setup {
  std::unique_ptr<Point> point;
  std::unique_ptr<RdvNode> client;  // after the point, so that it goes first
};

// A client with the `external` addresses, connected to a point that follows `script`.
asio::awaitable<Setup> client_and_point(std::shared_ptr<Script> script, std::vector<Multiaddr> external) {
  auto pool = co_await asio::this_coro::executor;
  Setup setup;
  setup.point = scripted_point(pool, std::move(script));
  setup.client = rendezvous_node(pool);
  // Added before the function returns, so a test's first registration already finds them.
  for (const auto& address : external) co_await add_external_address(*setup.client, address);
  auto point_address = co_await setup.point->listen();
  co_await connect_to(*setup.client, point_address);
  co_return setup;
}

TEST(RendezvousClient, RegistersItsExternalAddressesInASignedRecord) {
  auto script = std::make_shared<Script>();
  // Used up in order: the first registration is granted, the second refused.
  script->answers = {wire::RegisterResponse{std::nullopt, "", 7300},
                     wire::RegisterResponse{rdv::ErrorCode::InvalidTtl, "ttl too short", std::nullopt}};
  run_async([&]() -> asio::awaitable<void> {
    const std::vector<Multiaddr> external = {addr("/ip4/192.0.2.7/tcp/4001"), addr("/ip4/198.51.100.3/tcp/4002")};
    auto [point, client] = co_await client_and_point(script, external);
    const auto ns = rdv_namespace("quibex");

    // A value here says only that the request was accepted for sending; the point's verdict comes
    // as an event.
    auto sent = co_await register_at(*client, ns, point->peer_id(), std::nullopt);
    CO_ASSERT_TRUE(sent.has_value());
    const auto registered = co_await wait_event<rdv::Registered>(*client);
    EXPECT_EQ(registered.rendezvous_node, point->peer_id());
    EXPECT_EQ(registered.ns, ns);
    // The request named no ttl, so this number can only have come from the point's answer.
    EXPECT_EQ(registered.ttl, 7300u);

    auto refused = co_await register_at(*client, ns, point->peer_id(), 5);
    CO_ASSERT_TRUE(refused.has_value());
    const auto failed = co_await wait_event<rdv::RegisterFailed>(*client);
    EXPECT_EQ(failed.rendezvous_node, point->peer_id());
    EXPECT_EQ(failed.ns, ns);
    EXPECT_EQ(failed.error, rdv::ErrorCode::InvalidTtl);

    const auto heard = script->heard();
    CO_ASSERT_TRUE(heard.size() == 2);
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < heard.size(); ++i) {
      const auto* request = std::get_if<wire::Register>(&heard[i]);
      CO_ASSERT_TRUE(request != nullptr);
      EXPECT_EQ(request->ns, "quibex");
      // Opened from the bytes the point received, so the checks below cover what was really sent,
      // not what the client meant to send.
      auto record = open_peer_record(request->signed_peer_record);
      CO_ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->peer, client->peer_id());
      EXPECT_EQ(record->addresses, external);
      seqs.push_back(record->seq);
    }
    // Left out when not given, so that the point's default applies.
    EXPECT_FALSE(std::get<wire::Register>(heard[0]).ttl.has_value());
    EXPECT_EQ(std::get<wire::Register>(heard[1]).ttl, std::optional<std::uint64_t>(5));
    // Each registration seals a fresh record with a higher sequence number, even though the
    // addresses have not changed; that is how a newer record is told from an older one.
    EXPECT_GT(seqs[1], seqs[0]);
  });
}

TEST(RendezvousClient, SendsNothingWithoutAnExternalAddressAndUnregistersWithoutAnswer) {
  auto script = std::make_shared<Script>();
  // One answer is enough for the two messages that arrive, since the UNREGISTER takes none.
  script->answers = {wire::DiscoverResponse{}};
  run_async([&]() -> asio::awaitable<void> {
    std::vector<Multiaddr> no_external;
    auto [point, client] = co_await client_and_point(script, std::move(no_external));
    const auto ns = rdv_namespace("quibex");

    auto refused = co_await register_at(*client, ns, point->peer_id(), std::nullopt);
    // The refusal is returned directly by the call and does not come as an event.
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error(), rdv::RegisterError::NoExternalAddresses);

    auto unregister = [ns, peer = point->peer_id()](Swarm<RdvBehaviour>& swarm) {
      swarm.behaviour().unregister(ns, peer);
      return true;
    };
    co_await on_node(*client, std::move(unregister));
    // Once the connection has nothing left to do, the unregistration's outcome is queued ahead
    // of anything the discovery brings.
    const auto connection = client->recorded<ConnectionEstablished>().at(0).connection;
    // True while the behaviour still has work on this connection, here the unregistration's
    // stream.
    auto busy = [connection](Swarm<RdvBehaviour>& swarm) { return swarm.behaviour().keep_alive(connection); };
    for (;;) {
      const bool working = co_await on_node(*client, busy);
      if (!working) break;
      // Pauses between checks, so that the swarm can make progress on the stream.
      co_await async::sleep_for(2ms);
    }
    co_await discover(*client, ns, point->peer_id());
    // Doubles as a barrier: a failure reported for the unregistration would have been recorded
    // before this event, so the empty lists checked below mean something.
    co_await wait_event<rdv::Discovered>(*client);

    // The refused registration never left, and the unregistration's silent close is no failure.
    const auto heard = script->heard();
    // The UNREGISTER and the DISCOVER; a registration that had slipped out would make it three.
    CO_ASSERT_TRUE(heard.size() == 2);
    EXPECT_EQ(heard[0], wire::Message(wire::Unregister{"quibex"}));
    EXPECT_TRUE(std::holds_alternative<wire::Discover>(heard[1]));
    EXPECT_TRUE(events_of<rdv::RegisterFailed>(*client).empty());
    EXPECT_TRUE(events_of<rdv::DiscoverFailed>(*client).empty());
  });
}

TEST(RendezvousClient, DiscoveredRecordsAreVerifiedOfferedForDialsAndExpire) {
  const auto alice = Keypair::generate_ed25519();
  const auto mallory = Keypair::generate_ed25519();
  const auto alice_id = PeerId::from_public_key(alice.public_key());
  // Bob needs no key, because the record in his name is signed by someone else.
  const auto bob_id = random_peer();
  const std::vector<Multiaddr> alice_addresses = {addr("/ip4/192.0.2.1/tcp/4001"), addr("/ip4/192.0.2.2/tcp/4002")};

  auto script = std::make_shared<Script>();
  wire::DiscoverResponse answer;
  // Alice's ttl of one second lets her record expire within the test. The forged one gets 60, so
  // it would still be on offer if it had been kept.
  answer.registrations = {
      wire::Register{"quibex", seal_peer_record(PeerRecord{alice_id, 1, alice_addresses}, alice), 1},
      // Mallory speaking for Bob: dropped.
      wire::Register{"quibex", seal_peer_record(PeerRecord{bob_id, 1, {addr("/ip4/6.6.6.6/tcp/6")}}, mallory), 60},
  };
  answer.cookie = wire::Bytes{0, 0, 0, 0, 0, 0, 0, 1};
  // A copy, as `answer.cookie` is compared with the event further down.
  script->answers = {answer};

  run_async([&]() -> asio::awaitable<void> {
    std::vector<Multiaddr> no_external;
    auto [point, client] = co_await client_and_point(script, std::move(no_external));
    const auto ns = rdv_namespace("quibex");

    // Taken before the request leaves, so the time measured at the end includes the record's whole
    // ttl.
    const auto asked_at = std::chrono::steady_clock::now();
    // Its bytes differ from those of the cookie in the answer, so the checks can tell the cookie
    // sent from the one received.
    const rdv::Cookie previous{wire::Bytes{9, 9}, ns};
    co_await discover(*client, ns, point->peer_id(), previous, 5);
    const auto discovered = co_await wait_event<rdv::Discovered>(*client);
    EXPECT_EQ(discovered.rendezvous_node, point->peer_id());
    // One of two: the bad record is dropped by itself and does not spoil the rest of the answer.
    CO_ASSERT_TRUE(discovered.registrations.size() == 1);
    const auto& registration = discovered.registrations[0];
    EXPECT_EQ(registration.ns, ns);
    EXPECT_EQ(registration.record.peer, alice_id);
    EXPECT_EQ(registration.record.addresses, alice_addresses);
    EXPECT_EQ(registration.ttl, 1u);
    EXPECT_EQ(discovered.cookie.bytes, *answer.cookie);
    EXPECT_EQ(discovered.cookie.ns, ns);

    const auto heard = script->heard();
    CO_ASSERT_TRUE(heard.size() == 1);
    // The limit of 5 and the old cookie's bytes reach the point unchanged.
    EXPECT_EQ(heard[0], wire::Message(wire::Discover{"quibex", 5, wire::Bytes{9, 9}}));

    const auto offered = co_await offered_addresses(*client, alice_id);
    EXPECT_EQ(offered, alice_addresses);
    // The address in the forged record must not become one to dial for Bob.
    const auto for_bob = co_await offered_addresses(*client, bob_id);
    EXPECT_TRUE(for_bob.empty());

    const auto expired = co_await wait_event<rdv::Expired>(*client, std::chrono::milliseconds(5000));
    EXPECT_EQ(expired.peer, alice_id);
    // The ttl is 1 s; the bound allows 100 ms of slack while still catching a record dropped too
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 900ms);
    // By the time the event is seen, the addresses must no longer be offered.
    const auto after = co_await offered_addresses(*client, alice_id);
    EXPECT_TRUE(after.empty());
    // Only Alice's record was kept, so only one can expire.
    EXPECT_EQ(events_of<rdv::Expired>(*client).size(), 1u);
  });
}

TEST(RendezvousClient, RefusalsAndUnreachablePointsBecomeFailureEvents) {
  auto script = std::make_shared<Script>();
  // An empty list with an error code has to become DiscoverFailed, not a Discovered without
  // registrations.
  script->answers = {wire::DiscoverResponse{{}, std::nullopt, rdv::ErrorCode::InvalidCookie, "stale cookie"}};
  run_async([&]() -> asio::awaitable<void> {
    std::vector<Multiaddr> external = {addr("/ip4/192.0.2.7/tcp/4001")};
    auto [point, client] = co_await client_and_point(script, std::move(external));
    const auto ns = rdv_namespace("quibex");

    co_await discover(*client, ns, point->peer_id());
    const auto refused = co_await wait_event<rdv::DiscoverFailed>(*client);
    EXPECT_EQ(refused.rendezvous_node, point->peer_id());
    EXPECT_EQ(refused.ns, ns);
    EXPECT_EQ(refused.error, rdv::ErrorCode::InvalidCookie);

    // A point nobody knows how to reach: the dial fails and so do the requests.
    const auto nowhere = random_peer();
    auto sent = co_await register_at(*client, ns, nowhere, std::nullopt);
    // The client has an external address, so the call itself succeeds, and the unreachable point
    // shows only in the event.
    CO_ASSERT_TRUE(sent.has_value());
    co_await discover(*client, std::nullopt, nowhere);
    // Needed because a DiscoverFailed about the scripted point has already been recorded. Generic,
    // since it serves both event types.
    auto about_nowhere = [nowhere](const auto& event) { return event.rendezvous_node == nowhere; };
    const auto register_failed = co_await wait_event<rdv::RegisterFailed>(*client, about_nowhere);
    EXPECT_EQ(register_failed.ns, ns);
    // No point answered here, so the client itself supplies this code for the failed dial.
    EXPECT_EQ(register_failed.error, rdv::ErrorCode::Unavailable);
    const auto discover_failed = co_await wait_event<rdv::DiscoverFailed>(*client, about_nowhere);
    // The discovery named no namespace, and the failure reports it as absent too.
    EXPECT_FALSE(discover_failed.ns.has_value());
    EXPECT_EQ(discover_failed.error, rdv::ErrorCode::Unavailable);
  });
}

}  // namespace
}  // namespace quibex::p2p::test
