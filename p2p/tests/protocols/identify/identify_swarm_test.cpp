// Identify between two swarms on 127.0.0.1: both sides learn who the other is, answers and
// pushes with a key that is not the peer's are refused, a push updates what is known, the
// addresses learnt serve later dials, and identify and ping alone let a connection go idle.

#include "p2p/core/varint.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/protocols/identify/identify_codec.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/protocols/identify/identify_ping_behaviour.hpp"
#include "p2p/tests/protocols/identify/scripted_behaviour.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs pairs of swarm nodes on loopback through identify and checks the events each side records.
// The accepting node listens first, the other dials the address it got back, and the test then
// waits for recorded events before it looks at contents or counts. The remote is a second
// IdentifyPing node, a node that accepts no protocol, or a FakeIdentifyPeer, which replies with
// whatever its answer field holds, so that field is filled before the dial. A swarm's inner state
// is reached through on_node or task_on_node. The default interval of 30 s keeps periodic
// questions out of tests that count events.
identify::Config quibex_identify(std::chrono::steady_clock::duration interval = 30s) {
  identify::Config config;
  config.protocol_version = "/quibex/1.0.0";
  config.interval = interval;
  return config;
}

// The node takes ownership of its behaviour, so this is called once for each node.
std::unique_ptr<IdentifyPing> identify_ping(std::chrono::steady_clock::duration interval = 30s) {
  return std::make_unique<IdentifyPing>(quibex_identify(interval));
}

// A dials B and has B's answer.
asio::awaitable<void> dial_and_identify(IdentifyNode& a, IdentifyNode& b) {
  const auto b_address = co_await b.listen_with_peer_id();
  co_await dial(a, DialOpts::to_address(b_address));
  // Waits for A's side alone. B may still lack A's answer when this returns, so a test that
  // depends on it waits for that separately.
  co_await wait_event_from<identify::Received>(a, b.peer_id());
}

TEST(IdentifySwarm, BothSidesLearnWhoTheOtherIs) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    IdentifyNode a(pool, fast_swarm_config(), identify_ping()), b(pool, fast_swarm_config(), identify_ping());
    const auto a_address = co_await a.listen();
    const auto b_address = co_await b.listen();
    // The listen address comes without a peer id, which is the form the comparisons below need, so
    // the /p2p/ part is added just for the dial.
    co_await dial(a, DialOpts::to_address(b_address.with(Component::p2p(b.peer_id()))));

    const auto at_a = co_await wait_event_from<identify::Received>(a, b.peer_id());
    const auto at_b = co_await wait_event_from<identify::Received>(b, a.peer_id());
    for (const auto* received : {&at_a, &at_b}) {
      const auto& info = received->info;
      EXPECT_EQ(info.protocol_version, "/quibex/1.0.0");
      EXPECT_EQ(info.agent_version, "quibex-p2p/0.1.0");
      // Ties the answer to its sender: the peer id derived from the key sent must be the id the
      // event names.
      EXPECT_EQ(PeerId::from_encoded_public_key(info.public_key), received->peer);
      for (const char* protocol : {identify::kProtocol, identify::kPushProtocol, ping::kProtocol}) {
        EXPECT_TRUE(contains(info.protocols, protocol)) << protocol;
      }
    }
    // Each node listens on a single address, so the whole list is compared and an extra entry
    // would fail too.
    EXPECT_EQ(at_a.info.listen_addrs, std::vector<Multiaddr>{b_address});
    EXPECT_EQ(at_b.info.listen_addrs, std::vector<Multiaddr>{a_address});

    // B saw A's outgoing (ephemeral) port; A saw the address it dialled, without the /p2p/ part.
    CO_ASSERT_TRUE(at_a.info.observed_addr.has_value() && at_b.info.observed_addr.has_value());
    EXPECT_EQ(at_a.info.observed_addr->ip_address(), a_address.ip_address());
    EXPECT_NE(at_a.info.observed_addr->tcp_port(), a_address.tcp_port());
    EXPECT_EQ(*at_b.info.observed_addr, b_address);

    // So A, which dialled, proposes its listen port on the observed IP; B, which accepted,
    // the observed address itself.
    const auto a_candidate = co_await a.wait_for<NewExternalAddrCandidate>();
    const auto b_candidate = co_await b.wait_for<NewExternalAddrCandidate>();
    EXPECT_EQ(a_candidate.address, a_address);
    EXPECT_EQ(b_candidate.address, b_address);

    // Sent is the answering side's event, so waiting for it on both nodes means both directions
    // are through before the error lists are checked.
    const auto a_sent = co_await wait_event_from<identify::Sent>(a, b.peer_id());
    const auto b_sent = co_await wait_event_from<identify::Sent>(b, a.peer_id());
    EXPECT_EQ(a_sent.connection, at_a.connection);
    EXPECT_TRUE(events_of<identify::Error>(a).empty());
    EXPECT_TRUE(events_of<identify::Error>(b).empty());
  });
}

TEST(IdentifySwarm, AsksAgainEveryInterval) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    const auto interval = 150ms;
    // Only A gets the short interval. B keeps the default of 30 s, which shows that each node asks
    // by its own clock.
    IdentifyNode a(pool, fast_swarm_config(), identify_ping(interval)), b(pool, fast_swarm_config(), identify_ping());
    const auto b_address = co_await b.listen_with_peer_id();
    // Taken before the dial, so connection set-up counts towards the elapsed time. Three answers
    // have two pauses between them, hence the lower bound of 2 x 150 = 300 ms. There is no upper
    // bound here, so a slow machine does not fail this check.
    const auto started = std::chrono::steady_clock::now();
    co_await dial(a, DialOpts::to_address(b_address));
    // B's one answer is awaited here so that the last check can ask for exactly one, not zero or
    // one.
    co_await wait_event_from<identify::Received>(b, a.peer_id());
    co_await eventually([&] { return events_of<identify::Received>(a).size() >= 3; });
    // Three answers on one connection, with the pauses between them kept.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * interval);
    const auto answers = events_of<identify::Received>(a);
    EXPECT_EQ(answers[0].connection, answers[2].connection);
    // B asks only at its own (long) interval: once so far.
    EXPECT_EQ(events_of<identify::Received>(b).size(), 1u);
  });
}

TEST(IdentifySwarm, LearntAddressesServeALaterDialByPeerId) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    IdentifyNode a(pool, fast_swarm_config(), identify_ping()), b(pool, fast_swarm_config(), identify_ping());
    co_await dial_and_identify(a, b);
    co_await on_node(a, [&](Swarm<IdentifyPing>& swarm) { return swarm.core().disconnect_peer(b.peer_id()); });
    // The first connection must be gone before the next dial, so that the second establishment
    // below belongs to a new connection.
    co_await a.wait_for<ConnectionClosed>();

    // Nothing but the peer id: the addresses come from what B said about itself.
    co_await dial(a, DialOpts::to_peer(b.peer_id()));
    // The first connection's event stays on record, so success is a count of two. A failed dial
    // ends the wait as well, and its error text is then reported below.
    co_await eventually([&] {
      return a.recorded<ConnectionEstablished>().size() == 2 || !a.recorded<OutgoingConnectionError>().empty();
    });
    for (const auto& failure : a.recorded<OutgoingConnectionError>()) ADD_FAILURE() << failure.error.display();
    EXPECT_EQ(a.recorded<ConnectionEstablished>().back().peer, b.peer_id());
  });
}

// A remote that answers identify with `answer` and can push messages of its own.
struct FakeIdentifyPeer {
  // The handler captures this, so the object must stay at its address while the node runs and must
  // not be moved or copied. The node is given key, which makes its peer id agree with the public
  // key in honest_info.
  explicit FakeIdentifyPeer(asio::any_io_executor pool)
      : node(pool, fast_swarm_config(),
             std::make_unique<ScriptedBehaviour>(std::vector<std::string>{identify::kProtocol},
                                                 [this](InboundStream inbound) { return answer_with(std::move(inbound)); }),
             key) {}

  asio::awaitable<void> answer_with(InboundStream inbound) {
    // The frame is built from answer at the moment of the request, so a change to answer shows in
    // later replies. The local keeps the bytes alive while the write is suspended.
    const auto framed = identify::frame_message(answer);
    co_await inbound.stream->write_all(framed);
    // Ends our half of the stream, so the reader sees that nothing follows the answer.
    co_await inbound.stream->close_write();
  }

  // Opens a push stream to `peer` and writes `message` there.
  asio::awaitable<bool> push(const PeerId& peer, const pb::Identify& message) {
    // The frame is put together by hand from a protobuf message because a push may leave fields
    // out, and which ones are absent matters to the tests. The body's length goes first as a
    // varint: 300 bytes would give the prefix AC 02.
    const auto body = message.SerializeAsString();
    Bytes framed = encode_varint(body.size());
    framed.insert(framed.end(), body.begin(), body.end());
    // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame. The
    // named local stays until the await below has finished, and peer and framed are captured by
    // value, so the task holds no references into this function.
    auto task = [peer, framed](Swarm<ScriptedBehaviour>& swarm) -> asio::awaitable<bool> {
      auto& context = swarm.behaviour().context();
      auto connections = context.connections_to(peer);
      // Without a connection, front() below would have nothing to return. False tells the caller
      // that no message went out, here and when the stream cannot be opened.
      if (connections.empty()) co_return false;
      std::vector<std::string> protocols{identify::kPushProtocol};
      auto opened = co_await context.open_stream(connections.front(), std::move(protocols));
      if (!opened) co_return false;
      co_await (*opened)->write_all(framed);
      co_await (*opened)->close_write();
      co_return true;
    };
    auto pushed = co_await task_on_node(node, task);
    co_return pushed;
  }

  identify::Info honest_info() const {
    identify::Info info;
    info.public_key = key.public_key().encode_protobuf();
    info.protocol_version = "/quibex/1.0.0";
    info.agent_version = "fake/1.0";
    info.listen_addrs = {*Multiaddr::parse("/ip4/192.0.2.1/tcp/1")};
    info.protocols = {identify::kProtocol};
    return info;
  }

  // Members are initialised in the order they are declared, and node is built from key, so key
  // must stay above it.
  Keypair key = Keypair::generate_ed25519();
  identify::Info answer;
  // Declared last so that it is destroyed first: its handler reads answer, which therefore
  // outlives it.
  ScriptedNode node;
};

// Gives a well-formed key that is new at each call. A refusal then comes from comparing it with
// the peer id, not from a failure to parse it.
std::vector<std::uint8_t> someone_elses_key() { return Keypair::generate_ed25519().public_key().encode_protobuf(); }

TEST(IdentifySwarm, AnAnswerWithAnotherPeersKeyIsRefused) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    FakeIdentifyPeer fake(pool);
    fake.answer = fake.honest_info();
    // Everything else in the answer stays honest, so the key is the one reason left for a refusal.
    fake.answer.public_key = someone_elses_key();
    IdentifyNode a(pool, fast_swarm_config(), identify_ping());
    const auto fake_address = co_await fake.node.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(fake_address));

    const auto error = co_await wait_event_from<identify::Error>(a, fake.node.peer_id());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the text free.
    EXPECT_EQ(error.display().rfind("public key does not match the peer id", 0), 0u) << error.display();
    EXPECT_TRUE(events_of<identify::Received>(a).empty());
    // Nothing of what it said is kept for dials.
    const auto kept = co_await on_node(a, [&](Swarm<IdentifyPing>& swarm) {
      // Asks the behaviour directly what it would add to a dial to this peer, with no addresses
      // given. Anything stored from the refused answer would show up here.
      return swarm.behaviour().extra_dial_addresses(ConnectionId{}, fake.node.peer_id(), {}, Endpoint::Dialer);
    });
    CO_ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->empty());
  });
}

TEST(IdentifySwarm, APushUpdatesWhatIsKnownAndAWrongKeyInItIsRefused) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    FakeIdentifyPeer fake(pool);
    fake.answer = fake.honest_info();
    IdentifyNode a(pool, fast_swarm_config(), identify_ping());
    const auto fake_address = co_await fake.node.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(fake_address));
    const auto first = co_await wait_event_from<identify::Received>(a, fake.node.peer_id());
    EXPECT_EQ(first.info, fake.answer);

    // Only listen addresses and agent: the rest stays as answered.
    const auto pushed_address = *Multiaddr::parse("/ip4/192.0.2.2/tcp/2");
    // The protobuf field carries the address in its binary form, not as text.
    const auto address_bytes = pushed_address.to_bytes();
    pb::Identify news;
    news.add_listenaddrs(std::string(address_bytes.begin(), address_bytes.end()));
    news.set_agentversion("fake/2.0");
    auto pushed = co_await fake.push(a.peer_id(), news);
    CO_ASSERT_TRUE(pushed);
    // The first Received is still on record, so a wait by peer alone could return that one. The
    // new agent string picks out the event the push caused.
    const auto second = co_await wait_event<identify::Received>(
        a, [](const identify::Received& r) { return r.info.agent_version == "fake/2.0"; });
    identify::Info expected = fake.answer;
    expected.listen_addrs = {pushed_address};
    expected.agent_version = "fake/2.0";
    EXPECT_EQ(second.info, expected);
    const auto kept = co_await on_node(a, [&](Swarm<IdentifyPing>& swarm) {
      return swarm.behaviour().extra_dial_addresses(ConnectionId{}, fake.node.peer_id(), {}, Endpoint::Dialer);
    });
    CO_ASSERT_TRUE(kept.has_value());
    // The addresses kept for dials follow the push too, so the address from the first answer is no
    // longer offered.
    EXPECT_EQ(*kept, std::vector<Multiaddr>{pushed_address});

    // Starts from the push that was just accepted, so the replaced key is what makes it fail.
    pb::Identify forged = news;
    const auto forged_key = someone_elses_key();
    forged.set_publickey(std::string(forged_key.begin(), forged_key.end()));
    forged.set_agentversion("forged");
    pushed = co_await fake.push(a.peer_id(), forged);
    CO_ASSERT_TRUE(pushed);
    const auto error = co_await wait_event_from<identify::Error>(a, fake.node.peer_id());
    EXPECT_EQ(error.display().rfind("public key does not match the peer id", 0), 0u) << error.display();
    // One event for the answer and one for the good push. The forged push adds none, and the next
    // periodic question is too far off to add a third.
    EXPECT_EQ(events_of<identify::Received>(a).size(), 2u);
  });
}

TEST(IdentifySwarm, ANewAddressOfOursIsPushedToIdentifiedPeers) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    IdentifyNode a(pool, fast_swarm_config(), identify_ping()), b(pool, fast_swarm_config(), identify_ping());
    co_await dial_and_identify(a, b);
    // B must have its first answer before the address is added. Otherwise the circuit could arrive
    // with that answer and the test would pass without a push.
    co_await wait_event_from<identify::Received>(b, a.peer_id());

    // Like a relayed address once a reservation is accepted: B must not wait for its next
    // question (30 s away) to learn it.
    const auto circuit = *Multiaddr::parse("/ip4/192.0.2.7/tcp/4001/p2p/" + b.peer_id().to_string() + "/p2p-circuit");
    co_await on_node(a, [&](Swarm<IdentifyPing>& swarm) {
      swarm.add_external_address(circuit);
      return true;
    });

    const auto pushed = co_await wait_event_from<identify::Pushed>(a, b.peer_id());
    EXPECT_TRUE(contains(pushed.info.listen_addrs, circuit));
    // B already holds an older Received from A, so the predicate asks for the circuit address as
    // well as the peer.
    co_await wait_event<identify::Received>(
        b, [&](const identify::Received& r) { return r.peer == a.peer_id() && contains(r.info.listen_addrs, circuit); });
    EXPECT_TRUE(events_of<identify::Error>(a).empty());
  });
}

TEST(IdentifySwarm, ARemoteWithoutIdentifyGivesAnError) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    ScriptedNode mute(pool, fast_swarm_config(),
                      ScriptedBehaviour::mute());
    IdentifyNode a(pool, fast_swarm_config(), identify_ping());
    const auto address = co_await mute.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(address));
    const auto error = co_await wait_event_from<identify::Error>(a, mute.peer_id());
    // Looks for the reason anywhere in the text. The mute node accepts no protocol, so it is the
    // negotiation of identify that fails.
    EXPECT_NE(error.error.find("UnsupportedProtocols"), std::string::npos) << error.error;
  });
}

TEST(IdentifySwarm, AConnectionWithOnlyIdentifyAndPingClosesWhenIdle) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto config = fast_swarm_config();
    // Both nodes share this timeout. It is short enough to expire during the test, as long as
    // neither protocol holds the connection open.
    config.idle_connection_timeout = 300ms;
    IdentifyNode a(pool, config, identify_ping()), b(pool, config, identify_ping());
    const auto b_address = co_await b.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(b_address));
    // Both protocols did run on it before it went.
    co_await wait_event_from<identify::Received>(a, b.peer_id());
    co_await wait_event_from<ping::Event>(a, b.peer_id());
    // The limit is ten times the idle timeout, which leaves room for a slow machine. The predicate
    // accepts any closure because there is just one connection.
    const auto closed = co_await a.wait_for<ConnectionClosed>([](const ConnectionClosed&) { return true; }, 3000ms);
    EXPECT_EQ(closed.peer, b.peer_id());
    // Whichever side's idle timer fires first closes it (the other sees the remote close it).
    co_await b.wait_for<ConnectionClosed>([](const ConnectionClosed&) { return true; }, 3000ms);
  });
}

}  // namespace
}  // namespace quibex::p2p::test
