// Nodes that know nothing but the reference seed: they register at its rendezvous point,
// discover each other there and connect directly or through its relay, as their privacy
// modes allow.

#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/node/node_fixture.hpp"

#include "engine/dht/loop_reachability.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "p2p/tests/protocols/relay/relay_node.hpp"
#include "testing/reference_peer.hpp"
#include "testing/require_reference_peer.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;

const std::string kDht{log_target::kDht};
const std::string kSwarm = "quibex_p2p::swarm";
const std::string kAutonatProtocol = "/libp2p/autonat/1.0.0";
const std::string kDcutrProtocol = "/libp2p/dcutr";

class ReachabilityTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Nodes in mode Normal announce the address the others can reach on this machine.
    ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  }

  // A node in mode Tor whose proxy port has nothing behind it.
  RunningNode start_tor_without_proxy(const std::string& name, std::vector<std::string> bootstrap) {
    DhtStartOptions options;
    options.bootstrap_addresses = std::move(bootstrap);
    options.privacy_mode = PrivacyMode::Tor;
    options.tor_socks_port = no_proxy_.port();
    options.data_dir = data_dir(name);
    auto started = try_start(std::move(options));
    if (!started) throw std::runtime_error("node start failed: " + started.error().message());
    const auto port = started->bound_port;
    return RunningNode{std::move(*started), port};
  }

  // Where the Tor nodes of a test look for their proxy.
  RefusingPort no_proxy_;

  std::vector<std::string> protocols_of(const RunningNode& node) {
    const auto probe = quibex::testing::run_probe({"identify", node.address()}, 60s);
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    if (probe.exit_code != 0) return {};
    return probe.json()["identify"]["protocols"].get<std::vector<std::string>>();
  }

  // Stores a whole chunk at `owner` and fetches it from there through `fetcher`'s node.
  void expect_chunk_crosses(const std::string& owner_name, const RunningNode& owner, const RunningNode& fetcher) {
    const auto bytes = random_bytes(262'144);
    const auto id = hash::to_hex(hash::blake3(bytes));
    store_chunk(owner_name, id, bytes);
    auto fetched = run(fetcher.node.client.request_chunk(owner.node.peer_id, id, 3));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(*fetched, bytes);
  }

  // The swarm's lines for connections between the two nodes, either way.
  std::vector<std::string> connections_between(log::ScopedCapture& capture, const RunningNode& a,
                                               const RunningNode& b) {
    auto found = lines_with(capture, kSwarm, " to " + a.node.peer_id.to_string() + " established");
    for (auto& line : lines_with(capture, kSwarm, " to " + b.node.peer_id.to_string() + " established")) {
      found.push_back(std::move(line));
    }
    return found;
  }
};

bool all_relayed(const std::vector<std::string>& lines) {
  return std::all_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return line.find("/p2p-circuit") != std::string::npos; });
}

TEST_F(ReachabilityTest, NormalNodesDiscoverEachOtherAtTheSeedAndFetchDirectly) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  // The seed's default circuit limit (128 KiB) is smaller than a chunk: a chunk that arrives
  // whole came over a direct connection.
  quibex::testing::ReferencePeer seed;
  log::ScopedCapture capture;
  auto a = start("a", {seed.addr()});
  auto b = start("b", {seed.addr()});
  const auto a_id = a.node.peer_id.to_string();

  ASSERT_TRUE(wait_for_line(capture, kDht, "[dht] rendezvous REGISTERED on " + seed.peer_id() + " ns=quibex", 30s, 2));
  // b came second, so a was listed when b first asked.
  ASSERT_TRUE(wait_for_line(capture, kDht, "[dht] dialing discovered peer_id=" + a_id, 30s));
  EXPECT_TRUE(wait_for_line(capture, kDht, "[dht] direct dial queued addr=/ip4/127.0.0.1/tcp/" +
                                               std::to_string(a.port) + "/p2p/" + a_id + " peer=" + a_id));
  EXPECT_TRUE(wait_for_line(capture, kDht, "[dht] relay dial queued (fallback) addr=" + seed.addr() +
                                               "/p2p-circuit/p2p/" + a_id + " peer=" + a_id));

  expect_chunk_crosses("a", a, b);
  EXPECT_FALSE(all_relayed(connections_between(capture, a, b)));
}

TEST_F(ReachabilityTest, PrivacyModeNodesMeetOnlyThroughTheRelay) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed({"--relay-unlimited"});
  log::ScopedCapture capture;
  auto a = start("a", {seed.addr()}, PrivacyMode::RelayOnly);
  // Tor without a proxy behaves exactly like RelayOnly.
  auto b = start_tor_without_proxy("b", {seed.addr()});
  EXPECT_FALSE(b.node.tor_available);
  const auto a_id = a.node.peer_id.to_string();
  const auto circuit = seed.addr() + "/p2p-circuit";

  // Neither has an address to register before its reservation makes the circuit address one.
  ASSERT_TRUE(wait_for_line(capture, kDht, "[dht] rendezvous REGISTERED on " + seed.peer_id(), 30s, 2));
  const auto refused = "[dht] rendezvous register request failed on seed=" + seed.peer_id() + " err=NoExternalAddresses";
  EXPECT_EQ(lines_with(capture, kDht, refused).size(), 2u);
  EXPECT_TRUE(wait_for_line(capture, kDht, "[dht] listening via relay on " + circuit, 1s, 2));
  EXPECT_TRUE(
      wait_for_line(capture, kDht, "[dht] relay reservation accepted by " + seed.peer_id() + " (renewal=false)", 1s, 2));

  ASSERT_TRUE(wait_for_line(capture, kDht, "[dht] RELAY dial queued addr=" + circuit + "/p2p/" + a_id, 30s));
  expect_chunk_crosses("a", a, b);

  EXPECT_TRUE(lines_with(capture, kDht, "direct dial").empty());
  const auto between = connections_between(capture, a, b);
  EXPECT_FALSE(between.empty());
  EXPECT_TRUE(all_relayed(between)) << ::testing::PrintToString(between);
}

TEST_F(ReachabilityTest, PrivacyModeNodesRedialEachOtherOnlyThroughTheRelay) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  // The seed cuts every circuit soon after it opens, and the gossip layer dials its explicit
  // peers again every 300 heartbeats: with a 1 ms heartbeat, every 0.3 s. By then each node
  // has learnt the other's direct addresses through Identify.
  quibex::testing::ReferencePeer seed({"--relay-data-limit", "100000000", "--relay-duration-limit", "400"});
  auto timings = std::make_shared<Timings>(*timings_);
  timings->gossip_heartbeat = std::chrono::milliseconds(20);
  timings_ = timings;
  log::ScopedCapture capture;
  auto a = start("a", {seed.addr()}, PrivacyMode::RelayOnly);
  auto b = start_tor_without_proxy("b", {seed.addr()});

  std::vector<std::string> between;
  // Six circuits: the first from discovery, the others redials after the seed cut one.
  wait_until([&] {
    between = connections_between(capture, a, b);
    return !all_relayed(between) || between.size() >= 12;
  }, 30s);
  EXPECT_TRUE(all_relayed(between)) << ::testing::PrintToString(between);
  EXPECT_GE(between.size(), 12u) << ::testing::PrintToString(between);
  // Nor was a direct dial tried and failed: no dial error names either node's own port.
  for (const auto* node : {&a, &b}) {
    const std::regex own_port("/tcp/" + std::to_string(node->port) + "(?![0-9])");
    for (const auto& line : lines_with(capture, kDht, "[dht] outgoing conn error")) {
      EXPECT_FALSE(std::regex_search(line, own_port)) << line;
    }
  }
  // Each learnt the other's addresses, direct ones included, before it dialled again.
  for (const auto* node : {&a, &b}) {
    EXPECT_FALSE(lines_with(capture, kDht, "[dht] identify received from " + node->node.peer_id.to_string()).empty());
  }
}

// Two callers ask for the same peer while a direct dial of it is under way: both wait for that
// dial, and when it fails, for the relay.
TEST_F(ReachabilityTest, CallersOfOnePendingDialAllGetTheRelayFallback) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed({"--relay-unlimited"});
  auto timings = std::make_shared<Timings>(*timings_);
  timings->connect_limit = std::chrono::milliseconds(200'000);  // the test decides when the direct dial fails
  timings_ = timings;
  log::ScopedCapture capture;
  auto a = start("a", {seed.addr()});
  const auto a_peer = a.node.peer_id;

  // B's one direct address takes A's connection and holds it without a word until closed.
  boost::asio::ip::tcp::acceptor holder(runtime_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto held = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(holder.local_endpoint().port()));
  p2p::test::RelayNode b(runtime_.executor());
  const auto b_peer = b.peer_id().to_string();
  run(b.run([held](auto& swarm) {
    swarm.add_external_address(held);
    return true;
  }));
  ASSERT_TRUE(run(b.dial(*p2p::Multiaddr::parse(a.address()))));
  ASSERT_TRUE(run(a.node.client.wait_for_identify(b.peer_id(), 10)));
  run(b.run([a_peer](auto& swarm) { return swarm.core().disconnect_peer(a_peer); }));
  ASSERT_TRUE(wait_for_line(capture, kSwarm, " to " + b_peer + " closed"));
  // Reachable through the seed from now on.
  ASSERT_TRUE(run(b.listen_on(*p2p::Multiaddr::parse(seed.addr() + "/p2p-circuit"))));
  run(b.wait_relay<p2p::relay::ReservationReqAccepted>([](const auto&) { return true; }));

  auto first = boost::asio::co_spawn(runtime_.executor(), a.node.client.ensure_connected(b.peer_id()), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), a.node.client.ensure_connected(b.peer_id()), boost::asio::use_future);
  // Both commands reached the loop: as a dial and a caller that joined it (or as two dials).
  const auto handled = [&] {
    return lines_with(capture, kDht, "[dht] dialing peer " + b_peer + " at " + held.to_string()).size() +
           lines_with(capture, kDht, "[dht] dial to " + b_peer + " already under way").size();
  };
  wait_until([&] { return handled() >= 2; });
  ASSERT_EQ(handled(), 2u);
  holder.close();

  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(10s), std::future_status::ready);
    auto connected = answer->get();
    EXPECT_TRUE(connected) << connected.error().message();
  }
  EXPECT_EQ(lines_with(capture, kDht, "[dht] dialing peer " + b_peer).size(), 1u);
  EXPECT_TRUE(logged(capture, kDht, "[dht] dialing " + b_peer + " via relay " + seed.peer_id()));
}

TEST_F(ReachabilityTest, OnlyModeNormalOffersAutonatAndHolePunching) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  auto normal = start("normal");
  auto relay_only = start("relay-only", {}, PrivacyMode::RelayOnly);
  auto tor = start_tor_without_proxy("tor", {});

  const auto has = [](const std::vector<std::string>& list, const std::string& protocol) {
    return std::find(list.begin(), list.end(), protocol) != list.end();
  };
  const auto normal_protocols = protocols_of(normal);
  EXPECT_TRUE(has(normal_protocols, kAutonatProtocol));
  EXPECT_TRUE(has(normal_protocols, kDcutrProtocol));
  for (const auto* node : {&relay_only, &tor}) {
    const auto protocols = protocols_of(*node);
    EXPECT_FALSE(protocols.empty());
    EXPECT_FALSE(has(protocols, kAutonatProtocol));
    EXPECT_FALSE(has(protocols, kDcutrProtocol));
  }
}

// The point's ttl is the network's: an enormous one must neither overflow the clock nor put the
// renewal in the past.
TEST(RegistrationRenewal, HalfTheGrantedTtlCutToSeventyTwoHours) {
  using std::chrono::hours;
  using std::chrono::seconds;
  constexpr std::uint64_t kSeventyTwoHours = 72 * 60 * 60;
  const std::pair<std::uint64_t, std::chrono::steady_clock::duration> cases[] = {
      {0, seconds(0)},
      {2, seconds(1)},
      {7200, seconds(3600)},
      {kSeventyTwoHours, hours(36)},
      {kSeventyTwoHours + 1, hours(36)},
      {10'000'000'000ull, hours(36)},
      {std::uint64_t{1} << 63, hours(36)},
      {std::numeric_limits<std::uint64_t>::max(), hours(36)},
  };
  for (const auto& [ttl, delay] : cases) {
    SCOPED_TRACE(ttl);
    EXPECT_EQ(registration_renewal_delay(ttl), delay);
  }
}

TEST(RegistrationRetry, PausesDoubleFromTheFirstUpToTheLongest) {
  using std::chrono::seconds;
  const Timings timings;
  const std::pair<unsigned, milliseconds> cases[] = {
      {1, seconds(10)}, {2, seconds(20)}, {3, seconds(40)}, {5, seconds(160)},
      {6, seconds(300)}, {40, seconds(300)}, {std::numeric_limits<unsigned>::max(), seconds(300)},
  };
  for (const auto& [failures, delay] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(registration_retry_delay(failures, timings), delay);
  }
}

TEST_F(ReachabilityTest, AFailedRegistrationIsTriedAgainWithGrowingPausesWhileTheSeedStaysConnected) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  // A seed without a rendezvous point: every registration fails, the connection stays.
  quibex::testing::ReferencePeer seed({"--no-rendezvous"});
  log::ScopedCapture capture;
  auto node = start("node", {seed.addr()});
  const auto failed = "[dht] rendezvous REGISTER FAILED on " + seed.peer_id();
  ASSERT_TRUE(wait_for_line(capture, kDht, failed, 20s));
  const auto first_failure = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_line(capture, kDht, failed, 20s, 4));
  // Three pauses of 10, 20 and 40 s, where a retry at every 10 s tick would take 30 s.
  EXPECT_GE(std::chrono::steady_clock::now() - first_failure, timings_->real(std::chrono::seconds(70)));
  EXPECT_EQ(lines_with(capture, kDht, "[dht] rendezvous register retry seed=" + seed.peer_id()).size(),
            lines_with(capture, kDht, failed).size() - 1);
}

TEST_F(ReachabilityTest, RegistrationIsRenewedBeforeTheSeedForgetsIt) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed({"--rdv-min-ttl", "1", "--rdv-default-ttl", "2"});
  log::ScopedCapture capture;
  auto node = start("node", {seed.addr()});
  const auto registered = "[dht] rendezvous REGISTERED on " + seed.peer_id() + " ns=quibex ttl=2";
  ASSERT_TRUE(wait_for_line(capture, kDht, registered, 20s, 3));
  // Renewed, never lapsed: every answer at the seed was a success.
  for (int i = 0; i < 3; ++i) {
    auto event = seed.wait_for_event("rendezvous_register", 5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["status"], "OK") << event->dump();
  }
  EXPECT_TRUE(lines_with(capture, kDht, "REGISTER FAILED").empty());
}

}  // namespace
}  // namespace quibex::engine::test
