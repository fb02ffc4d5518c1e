/*
 * Starts whole nodes inside the test process and checks what callers get back from them: chunk
 * bytes, error texts, ports and log lines. The usual path stores a chunk under a node's name,
 * starts that node, starts a second one with the first as bootstrap peer, and asks through the
 * second node's client. Where a return value can't show what the network loop did, captured log
 * lines are compared, so their wording is part of what is tested. ADVERTISE_IP and NODE_KEY_PATH
 * belong to the whole process, so they are set just before a start and unset straight after it,
 * before another node can see them.
 */
#include "engine/tests/node/node_fixture.hpp"
#include "engine/tests/node/log_lines.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "p2p/protocols/identify/identify_behaviour.hpp"
#include "p2p/tests/swarm/echo_behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;

// 60 + 4 = 64 hex characters, the full length of an identifier. The letters matter: upper and
// lower case spell it differently.
const std::string kChunkId = std::string(60, 'a') + "b0c1";

TEST_F(NodeTest, FetchesAChunkFromItsBootstrapPeer) {
  const auto bytes = random_bytes(262'144);
  // The name ties the two steps together: the chunk goes to the folder that the node started as
  // "b" serves.
  store_chunk("b", kChunkId, bytes);
  auto b = start("b");
  auto a = start("a", {b.address()});
  auto fetched = run(a.node.client.request_chunk(b.node.peer_id, kChunkId, 5));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, bytes);
}

TEST_F(NodeTest, OnlyChunkIdentifiersAreLookedUp) {
  // Files a careless lookup would find.
  write_file(data_dir("b") / "config.bin", {1, 2, 3});
  // Each identifier breaks one rule: this one is a character short of 64, the next has the right
  // length but 'g' is no hex digit. Both get stored below, so a refusal can't come from a missing
  // file.
  const std::string short_id(63, 'a');
  const std::string not_hex(64, 'g');
  store_chunk("b", short_id, {4});
  store_chunk("b", not_hex, {5});
  auto b = start("b");
  auto a = start("a", {b.address()});
  // The requests below get a single attempt each, so no retry would cover for a connection that is
  // still being set up.
  ASSERT_TRUE(run(a.node.client.wait_for_identify(b.node.peer_id, 10)));
  for (const auto& id : {std::string("../config"), short_id, not_hex}) {
    auto answer = run(a.node.client.request_chunk(b.node.peer_id, id, 1));
    ASSERT_FALSE(answer) << id;
    EXPECT_EQ(answer.error().message(), "chunk not found") << id;
  }
  // A stored chunk under its identifier in upper case is the same chunk.
  const auto bytes = random_bytes(100);
  // Stored while b is already running: the node has to look at its storage when asked, not rely on
  // a list made at its start.
  store_chunk("b", kChunkId, bytes);
  auto upper = kChunkId;
  // The parameter is unsigned char because std::toupper is undefined for negative values. Digits
  // stay as they are: "b0c1" becomes "B0C1".
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto found = run(a.node.client.request_chunk(b.node.peer_id, upper, 1));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, bytes);
}

TEST_F(NodeTest, NodeWithoutStorageFolderHasNoChunksDirectory) {
  ::setenv("NODE_KEY_PATH", (root_ / "b.key").c_str(), 1);
  // Default options name no data folder, so the identity key's place comes from the environment
  // instead.
  auto started = try_start(DhtStartOptions{});
  ASSERT_TRUE(started) << started.error().message();
  ::unsetenv("NODE_KEY_PATH");
  // Read before the move: braced initialisers are evaluated left to right, so reading it inside
  // the braces would use a node already moved from.
  const auto port = started->bound_port;
  RunningNode b{std::move(*started), port};
  auto a = start("a", {b.address()});
  ASSERT_TRUE(run(a.node.client.wait_for_identify(b.node.peer_id, 10)));
  auto answer = run(a.node.client.request_chunk(b.node.peer_id, kChunkId, 1));
  ASSERT_FALSE(answer);
  // Not the "chunk not found" of a node that has a folder but lacks the chunk; callers can tell
  // the two apart.
  EXPECT_EQ(answer.error().message(), "no chunks directory");
}

TEST_F(NodeTest, PeerWithoutTheChunkProtocolIsNotRetried) {
  log::ScopedCapture capture;
  p2p::test::TestNode<p2p::test::EchoBehaviour> other(runtime_.executor());
  const auto other_address = run(other.listen_with_peer_id());
  auto a = start("a", {other_address.to_string()});
  // Five attempts are allowed, so stopping after one is the node's decision and not a used-up
  // budget.
  auto answer = run(a.node.client.request_chunk(other.peer_id(), kChunkId, 5));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "request failed: UnsupportedProtocols");
  // Given up at the first answer, not retried.
  EXPECT_TRUE(wait_for_line(capture, log_target::kDht,
                            "/5 failed (retryable=false): request failed: UnsupportedProtocols", 1s));
  // The text matched above starts at "/5" and would fit whichever attempt failed. That no retry
  // was announced is what shows there was just one.
  EXPECT_FALSE(wait_for_line(capture, log_target::kDht, "before retry", 100ms));
}

TEST_F(NodeTest, WaitForIdentifyAnswersAtOnceForAnIdentifiedPeer) {
  log::ScopedCapture capture;
  auto b = start("b");
  auto a = start("a", {b.address()});
  auto first = run(a.node.client.wait_for_identify(b.node.peer_id, 10));
  ASSERT_TRUE(first) << first.error().message();
  // Both calls return the same success, so the log line below is what proves that the second was
  // answered from what the node already knew.
  auto again = run(a.node.client.wait_for_identify(b.node.peer_id, 10));
  ASSERT_TRUE(again);
  EXPECT_TRUE(logged(capture, log_target::kDht, "[dht] peer " + b.node.peer_id.to_string() + " already identified"));
}

TEST_F(NodeTest, EnsureConnectedDoesNotWaitForADeadAddress) {
  log::ScopedCapture capture;
  // B announces an address nobody answers at, besides its real one, and drops A later.
  p2p::test::TestNode<p2p::identify::Behaviour> b(runtime_.executor());
  const auto b_address = run(b.listen_with_peer_id());
  const auto dead = *p2p::Multiaddr::parse("/ip4/192.0.2.1/tcp/4001");
  // Added before A connects, so that Identify can hand A both addresses.
  run(b.run([dead](auto& swarm) {
    swarm.add_external_address(dead);
    return true;
  }));
  auto a = start("a", {b_address.to_string()});
  ASSERT_TRUE(run(a.node.client.wait_for_identify(b.peer_id(), 10)));
  const auto a_peer = a.node.peer_id;
  // B cuts the connection, so A still knows B's addresses but has to dial again.
  run(b.run([a_peer](auto& swarm) { return swarm.core().disconnect_peer(a_peer); }));
  // The dial must come after A saw the connection go.
  ASSERT_TRUE(wait_for_line(capture, "quibex_p2p::swarm", " to " + b.peer_id().to_string() + " closed"));

  const auto started_at = std::chrono::steady_clock::now();
  auto connected = run(a.node.client.ensure_connected(b.peer_id()));
  ASSERT_TRUE(connected) << connected.error().message();
  // Holds only if the dial to the live address decides the result without waiting for the dead one
  // to give up.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 3s);
  EXPECT_TRUE(wait_for_line(capture, log_target::kDht,
                            "[dht] dialing peer " + b.peer_id().to_string() + " at " + b_address.to_string().substr(
                                0, b_address.to_string().find("/p2p/")) + ", /ip4/192.0.2.1/tcp/4001"));
}

TEST_F(NodeTest, LoopServesChunksAfterEveryClientIsGone) {
  const auto bytes = random_bytes(5000);
  store_chunk("b", kChunkId, bytes);
  std::string b_address;
  // A throwaway id, replaced inside the block; the address and the id have to outlive b.
  p2p::PeerId b_peer = p2p::PeerId::from_public_key(p2p::Keypair::generate_ed25519().public_key());
  {
    auto b = start("b");
    b_address = b.address();
    b_peer = b.node.peer_id;
  }  // B's client and gossip receiver are gone here
  auto a = start("a", {b_address});
  auto fetched = run(a.node.client.request_chunk(b_peer, kChunkId, 5));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, bytes);
}

TEST_F(NodeTest, FailedStartsLeaveNothingListening) {
  // One way to make a start fail: prepare spoils options that already have a port and a folder,
  // and expected_part must occur in the error.
  struct Case {
    std::string name;
    std::function<void(DhtStartOptions&)> prepare;
    std::string expected_part;
  };
  boost::asio::io_context context;
  // Declared outside the loop so that the listener opened by the first case is still there while
  // the node tries to start.
  boost::asio::ip::tcp::acceptor holder(context);
  const std::vector<Case> cases = {
      {"port taken",
       [&](DhtStartOptions& options) {
         // Takes the port on all interfaces, as the node itself would. Binding and listening
         // happen in the constructor, so the context never has to run.
         holder = boost::asio::ip::tcp::acceptor(context, {boost::asio::ip::address_v4::any(), options.listen_port});
       },
       "in use"},
      {"undecodable identity",
       [&](DhtStartOptions& options) { write_file(*options.data_dir / "identity.key", {1, 2, 3, 4, 5}); },
       "invalid identity key at"},
      {"announced address does not parse",
       [&](DhtStartOptions&) { ::setenv("ADVERTISE_IP", "not-an-ip", 1); },
       "invalid ip4"},
  };
  for (const auto& c : cases) {
    // Named beforehand: the port that a failed start must give back.
    DhtStartOptions options;
    options.listen_port = free_port();
    options.data_dir = data_dir(c.name);
    // The identity case writes its key file into this folder, so it must exist before prepare
    // runs.
    fs::create_directories(*options.data_dir);
    // Kept aside because options is moved into the start.
    const auto port = options.listen_port;
    c.prepare(options);
    auto started = try_start(std::move(options));
    ::unsetenv("ADVERTISE_IP");
    // Must come before the port check below, which would otherwise find the test's own listener.
    holder.close();
    ASSERT_FALSE(started) << c.name;
    EXPECT_NE(started.error().message().find(c.expected_part), std::string::npos)
        << c.name << ": " << started.error().message();
    EXPECT_TRUE(port_is_free(port)) << c.name;
  }
}

TEST_F(NodeTest, TorProbeReportsWhetherTheProxyAnswers) {
  log::ScopedCapture capture;
  const RefusingPort silent;
  const auto silent_port = silent.port();
  DhtStartOptions options;
  options.privacy_mode = PrivacyMode::Tor;
  options.tor_socks_port = silent_port;
  options.data_dir = data_dir("tor-off");
  // A missing proxy does not fail the start, it just clears tor_available. The options are copied
  // because the second start uses them again.
  auto without = try_start(options);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_FALSE(without->tor_available);
  const auto shown = "127.0.0.1:" + std::to_string(silent_port);
  EXPECT_TRUE(wait_for_line(capture, log_target::kTorTransport, "[tor] SOCKS5 proxy not reachable at " + shown + ": "));
  EXPECT_TRUE(logged(capture, log_target::kDht,
                     "[dht] Tor SOCKS5 proxy NOT available at port " + std::to_string(silent_port) +
                         " - connections may fail"));

  boost::asio::io_context context;
  // Nothing accepts or speaks SOCKS5 here; the system completes the TCP connection from the listen
  // queue. So tor_available means that the port takes connections, no more.
  boost::asio::ip::tcp::acceptor proxy(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  options.tor_socks_port = proxy.local_endpoint().port();
  // The first node is still alive, so the second gets a folder of its own.
  options.data_dir = data_dir("tor-on");
  auto with = try_start(options);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_TRUE(with->tor_available);
  const auto proxy_port = std::to_string(proxy.local_endpoint().port());
  EXPECT_TRUE(logged(capture, log_target::kTorTransport, "[tor] SOCKS5 proxy reachable at 127.0.0.1:" + proxy_port));
  EXPECT_TRUE(logged(capture, log_target::kDht, "[dht] Tor SOCKS5 proxy available at port " + proxy_port));
}

TEST_F(NodeTest, StartLogsTheModeAndTheListenAddress) {
  log::ScopedCapture capture;
  DhtStartOptions options;
  options.data_dir = data_dir("dynamic");
  ::setenv("ADVERTISE_IP", "203.0.113.9", 1);
  auto started = try_start(options);
  ::unsetenv("ADVERTISE_IP");
  ASSERT_TRUE(started) << started.error().message();
  // The address as asked for, with port 0; the port actually taken is in bound_port.
  EXPECT_EQ(started->listen_addrs, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"}));
  // The port the system gave it, where it listens.
  EXPECT_NE(started->bound_port, 0);
  EXPECT_FALSE(port_is_free(started->bound_port));
  EXPECT_TRUE(started->pubsub_rx.has_value());
  const auto peer = started->peer_id.to_string();
  EXPECT_TRUE(logged(capture, log_target::kDht, "[dht] starting with privacy_mode=Normal listen_port=0"));
  EXPECT_TRUE(logged(capture, log_target::kDht, "[dht] AutoNAT enabled (normal mode)"));
  EXPECT_TRUE(logged(capture, log_target::kDht,
                     "[dht] NORMAL mode: peer_id=" + peer + " advertise_ip=203.0.113.9 listen_port=dynamic (deferred)"));
  // The bound port becomes known with the first listen address, and with it the announced one.
  EXPECT_TRUE(wait_for_line(capture, log_target::kDht, "[dht] added deferred external address: /ip4/203.0.113.9/tcp/"));
  EXPECT_TRUE(wait_for_line(capture, log_target::kDht, "[dht] listen_addr=/ip4/"));

  options.privacy_mode = PrivacyMode::RelayOnly;
  // The capture still holds the first node's lines. The checks below use texts that only a node in
  // a privacy mode writes, or this node's own peer id.
  options.data_dir = data_dir("relay-only");
  auto relay_only = try_start(options);
  ASSERT_TRUE(relay_only);
  EXPECT_TRUE(logged(capture, log_target::kDht, "[dht] AutoNAT disabled (privacy mode)"));
  EXPECT_TRUE(logged(capture, log_target::kDht,
                     "[dht] RELAY-ONLY mode: peer_id=" + relay_only->peer_id.to_string() +
                         " (no external IP advertised)"));
}

}  // namespace
}  // namespace quibex::engine::test
