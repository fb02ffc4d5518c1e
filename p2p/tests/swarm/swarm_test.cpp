// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/swarm/echo_behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/transport/interface_addresses.hpp"
#include "p2p/transport/lazy_select_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using EchoNode = TestNode<EchoBehaviour>;
using namespace std::chrono_literals;

// Sends `payload` through an echo substream to `peer` and returns what came back.
asio::awaitable<Result<Bytes, OpenStreamError>> echo_through(
    EchoNode& node, PeerId peer, Bytes payload, std::string protocol = std::string(EchoBehaviour::kProtocol)) {
  // Runs on the swarm's strand. A coroutine lambda reads its captures from the closure object, not
  // from its own frame, so that object has to live until the coroutine ends; SwarmDriver::run_task
  // keeps the step in its own frame while it waits. The captures are copies for the same reason.
  auto task = [peer, payload, protocol](Swarm<EchoBehaviour>& swarm) -> asio::awaitable<Result<Bytes, OpenStreamError>> {
    auto& context = swarm.behaviour().context();
    auto connections = context.connections_to(peer);
    // Without this check front() would be called on an empty list. The caller gets an ordinary
    // error instead.
    if (connections.empty()) co_return fail(OpenStreamError{OpenStreamError::Kind::ConnectionClosed, std::nullopt});
    // EchoBehaviour supports only its own protocol, so the first offer is turned down and
    // negotiation has to move on to the second. The check of stream->protocol() below confirms
    // which one was agreed.
    std::vector<std::string> offered{"/test/other/1.0.0", protocol};
    auto opened = co_await context.open_stream(connections.front(), std::move(offered));
    if (!opened) co_return fail(opened.error());
    auto stream = std::move(*opened);
    EXPECT_EQ(stream->protocol(), protocol);
    co_await stream->write_all(payload);
    // Ends the echo side's read loop, which then closes its own writing half. That in turn makes
    // read_some return 0 and ends the loop below; without this call both sides would wait for each
    // other.
    co_await stream->close_write();
    Bytes received;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      const auto read = co_await stream->read_some(buffer);
      if (read == 0) break;
      // Only the first `read` bytes of the buffer are new; the rest is left over from earlier
      // reads.
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    co_return received;
  };
  auto result = co_await node.run_task(task);
  co_return result;
}

// `a` dials `b` and returns once its connection is up.
asio::awaitable<void> connect(EchoNode& a, EchoNode& b) {
  auto b_address = co_await b.listen_with_peer_id();
  co_await start_dial(a, DialOpts::to_address(b_address));
  // Waits for a's side alone. The event at b may come later, so a test that depends on b having
  // the connection has to wait there too.
  co_await a.wait_for<ConnectionEstablished>();
}

TEST(Swarm, NodesConnectWithAuthenticatedPeerIds) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool), b(pool);
    auto b_address = co_await b.listen();
    // With the id in the address, the dial succeeds only if the handshake proves that very peer.
    auto started = co_await start_dial(a, DialOpts::to_address(b_address.with(Component::p2p(b.peer_id()))));
    EXPECT_TRUE(started.has_value());

    auto at_a = co_await a.wait_for<ConnectionEstablished>();
    auto at_b = co_await b.wait_for<ConnectionEstablished>();
    EXPECT_EQ(at_a.peer, b.peer_id());
    // Nobody told b whom to expect, so it can know a's id only from the handshake.
    EXPECT_EQ(at_b.peer, a.peer_id());
    EXPECT_TRUE(at_a.endpoint.is_dialer());
    EXPECT_FALSE(at_b.endpoint.is_dialer());
    EXPECT_EQ(at_b.endpoint.local_address, b_address);
    // The count includes the connection being reported, so the first one to a peer gives 1.
    // ConnectionClosed counts those that are left, and gives 0 for the last.
    EXPECT_EQ(at_a.num_established, 1u);
    auto connected = co_await a.run([&](Swarm<EchoBehaviour>& swarm) { return swarm.is_connected(b.peer_id()); });
    EXPECT_TRUE(connected);
    EXPECT_EQ(a.recorded<Dialing>().size(), 1u);
    EXPECT_EQ(b.recorded<IncomingConnection>().size(), 1u);
  });
}

TEST(Swarm, SubstreamsCarryDataToTheBehaviourThatOwnsTheProtocol) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool), b(pool);
    co_await connect(a, b);

    // More than four of the 64 KiB buffers used on both sides (4 * 65,536 = 262,144), so the
    // payload takes at least five reads each way and the pieces have to come back in order.
    const auto payload = pattern(300'000, 7);
    auto echoed = co_await echo_through(a, b.peer_id(), payload);
    if (!echoed) ADD_FAILURE() << echoed.error().debug();
    CO_ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, payload);

    // Neither of the two offered protocols is known to b, so the opening itself fails. The
    // connection is the one that has just carried the echo.
    auto refused = co_await echo_through(a, b.peer_id(), payload, "/test/unknown/1.0.0");
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().debug(), "UnsupportedProtocols");
  });
}

// A lazily negotiated substream is handed over before the remote answers: the data goes with
// the proposal, and a refusal shows at the first read instead of at the opening.
TEST(Swarm, ALazySubstreamCarriesDataWithItsProposalAndHearsOfARefusalAtItsFirstRead) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool), b(pool);
    co_await connect(a, b);

    struct Outcome {
      // Stays false if there is no connection or the opening fails, so the checks below can tell a
      // refusal at the opening from one that shows up later in `error`.
      bool opened = false;
      Bytes received;
      std::optional<IoError> error;
    };
    // Builds one step per protocol. Both lambdas hold copies, because the step outlives the call
    // that made it.
    auto exchange = [peer = b.peer_id()](std::string protocol) {
      return [peer, protocol](Swarm<EchoBehaviour>& swarm) -> asio::awaitable<Outcome> {
        Outcome outcome;
        auto& context = swarm.behaviour().context();
        auto connections = context.connections_to(peer);
        if (connections.empty()) co_return outcome;
        auto opened = co_await context.open_stream_lazily(connections.front(), protocol);
        if (!opened) co_return outcome;
        outcome.opened = true;
        auto stream = std::move(*opened);
        // Covers the writes as well as the reads: an IoException from any of them ends up in
        // `error` and the stream is given up.
        try {
          co_await stream->write_all(bytes_of("lazy"));
          co_await stream->close_write();
          std::vector<std::uint8_t> buffer(1024);
          for (;;) {
            const auto read = co_await stream->read_some(buffer);
            if (read == 0) break;
            outcome.received.insert(outcome.received.end(), buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(read));
          }
        } catch (const IoException& e) {
          outcome.error = e.error();
        }
        co_return outcome;
      };
    };

    auto echoed = co_await a.run_task(exchange(std::string(EchoBehaviour::kProtocol)));
    EXPECT_TRUE(echoed.opened);
    EXPECT_FALSE(echoed.error.has_value()) << echoed.error->display();
    EXPECT_EQ(echoed.received, bytes_of("lazy"));

    auto refused = co_await a.run_task(exchange("/test/unknown/1.0.0"));
    // The opening succeeds although b does not know the protocol, since nobody has waited for its
    // answer yet. The same name passed to echo_through fails at open_stream.
    EXPECT_TRUE(refused.opened);
    CO_ASSERT_TRUE(refused.error.has_value());
    EXPECT_TRUE(is_protocol_refused(*refused.error)) << refused.error->display();
  });
}

TEST(Swarm, DialWithWrongPeerIdFails) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool), b(pool);
    auto b_address = co_await b.listen();
    // The id of a fresh key that no node here holds, so b cannot prove it.
    const auto impostor = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    co_await start_dial(a, DialOpts::to_address(b_address.with(Component::p2p(impostor))));

    auto failure = co_await a.wait_for<OutgoingConnectionError>();
    // The event carries the peer that was wanted; the one that really answered is in
    // error.obtained.
    EXPECT_EQ(failure.peer, impostor);
    EXPECT_EQ(failure.error.kind, DialError::Kind::WrongPeerId);
    EXPECT_EQ(failure.error.obtained, b.peer_id());
    EXPECT_NE(failure.error.display().find(b.peer_id().to_string()), std::string::npos);
    // recorded() shows only what has happened so far, so an event that must not come needs some
    // time in which it could.
    co_await async::sleep_for(100ms);
    EXPECT_TRUE(a.recorded<ConnectionEstablished>().empty());
  });
}

TEST(Swarm, DialsThatCannotStartAreRefusedAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool);
    const auto stranger = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    struct Case {
      DialOpts opts;
      DialError::Kind kind;
      std::string debug_prefix;
    };
    std::vector<Case> cases;
    // Naming a peer without giving an address leaves nothing to try.
    cases.push_back({DialOpts::to_peer(stranger), DialError::Kind::NoAddresses, "NoAddresses"});
    // An address the transport cannot handle is refused when the dial is started, and the error
    // still lists it as an attempt.
    cases.push_back({DialOpts::to_address(addr("/dns4/example.com/tcp/1")), DialError::Kind::Transport,
                     "Transport([(/dns4/example.com/tcp/1, MultiaddrNotSupported("});
    // The node's own id at the end of the address is enough for a refusal, whatever the address
    // is.
    cases.push_back({DialOpts::to_address(addr("/ip4/127.0.0.1/tcp/1").with(Component::p2p(a.peer_id()))),
                     DialError::Kind::LocalPeerId, "LocalPeerId"});
    for (auto& c : cases) {
      auto started = co_await start_dial(a, c.opts);
      CO_ASSERT_TRUE(!(started.has_value()));
      EXPECT_EQ(started.error().kind, c.kind);
      // rfind with position 0 looks only at the start of the text, so this checks for a prefix.
      // The Transport text goes on after it with details that are not compared.
      EXPECT_EQ(started.error().debug().rfind(c.debug_prefix, 0), 0u) << started.error().debug();
    }
    // The behaviour hears of refused dials too (OutgoingConnectionError is alternative 2).
    auto heard = co_await a.run([](Swarm<EchoBehaviour>& swarm) { return swarm.behaviour().heard; });
    // `heard` holds the index of each FromSwarm alternative, so the 2 has to follow any reordering
    // of that variant. There is one entry for each of the three cases above.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 2u), 3);
  });
}

TEST(Swarm, UnreachableAddressReportsTheTransportError) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // A port that was just free: nothing listens there.
    asio::ip::tcp::acceptor probe(pool, {asio::ip::make_address("127.0.0.1"), 0});
    // Read before the close, since a closed acceptor has no local endpoint to ask for.
    const auto port = probe.local_endpoint().port();
    probe.close();
    EchoNode a(pool);
    const auto target = addr("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    co_await start_dial(a, DialOpts::to_address(target));
    auto failure = co_await a.wait_for<OutgoingConnectionError>();
    // The address names no peer and no handshake took place, so there is nobody to report.
    EXPECT_FALSE(failure.peer.has_value());
    CO_ASSERT_TRUE((failure.error.kind) == (DialError::Kind::Transport));
    CO_ASSERT_TRUE((failure.error.attempts.size()) == (1u));
    EXPECT_EQ(failure.error.attempts[0].first, target);
    EXPECT_NE(failure.error.display().find("connection refused"), std::string::npos) << failure.error.display();
  });
}

TEST(Swarm, SilentAddressDoesNotHoldUpALiveOne) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // Takes the connection and never says a word: the upgrade there would run to its limit.
    asio::ip::tcp::acceptor silent(pool, {asio::ip::make_address("127.0.0.1"), 0});
    // No accept is ever called on this acceptor. The system completes TCP connections to a
    // listening socket by itself, so the dial connects and then waits in the upgrade.
    const auto silent_address = addr("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port()));
    EchoNode a(pool), b(pool);
    auto b_address = co_await b.listen();
    auto opts = DialOpts::to_peer(b.peer_id());
    // The silent address comes first, so a dial that took them strictly in turn would have to sit
    // out its time limit before it reached b.
    opts.addresses = {silent_address, b_address};
    const auto started_at = std::chrono::steady_clock::now();
    auto started = co_await start_dial(a, opts);
    CO_ASSERT_TRUE(started.has_value());
    auto established = co_await a.wait_for<ConnectionEstablished>();
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2s);
    EXPECT_EQ(established.endpoint.remote_address, b_address);
  });
}

TEST(Swarm, FailedDialListsEveryAddressInOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    std::vector<Multiaddr> dead;
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::acceptor probe(pool, {asio::ip::make_address("127.0.0.1"), 0});
      // The acceptor goes out of scope at the end of each pass and closes its port, so a later
      // dial there finds no listener.
      dead.push_back(addr("/ip4/127.0.0.1/tcp/" + std::to_string(probe.local_endpoint().port())));
    }
    EchoNode a(pool);
    const auto stranger = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    auto opts = DialOpts::to_peer(stranger);
    opts.addresses = dead;
    co_await start_dial(a, opts);
    auto failure = co_await a.wait_for<OutgoingConnectionError>();
    EXPECT_EQ(failure.peer, stranger);
    CO_ASSERT_TRUE(failure.error.attempts.size() == 2u);
    // Both attempts may run at the same time and end in either order; the list still follows the
    // order of the dial's addresses.
    EXPECT_EQ(failure.error.attempts[0].first, dead[0]);
    EXPECT_EQ(failure.error.attempts[1].first, dead[1]);
  });
}

TEST(Swarm, PeerConditionStopsASecondDial) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool), b(pool);
    auto b_address = co_await b.listen_with_peer_id();
    co_await start_dial(a, DialOpts::to_address(b_address));
    // Waiting here makes the refusal below come from the open connection and not from a dial still
    // under way, which the same condition would also refuse.
    co_await a.wait_for<ConnectionEstablished>();
    auto opts = DialOpts::to_peer(b.peer_id());
    opts.addresses.push_back(b_address);
    // The options set no condition, so the default applies, and the error names it:
    // DisconnectedAndNotDialing. It is judged before any address is tried.
    auto again = co_await start_dial(a, opts);
    CO_ASSERT_TRUE(!(again.has_value()));
    EXPECT_EQ(again.error().debug(), "DialPeerConditionFalse(DisconnectedAndNotDialing)");
  });
}

TEST(Swarm, IdleConnectionClosesAndBusyOneStays) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto config = fast_swarm_config();
    // Short enough that the 1000 ms wait below spans three idle periods.
    config.idle_connection_timeout = 300ms;
    EchoNode a(pool, config), b(pool, config);
    auto b_address = co_await b.listen_with_peer_id();

    // Kept alive by the behaviour: still open after several idle periods.
    co_await b.run([](Swarm<EchoBehaviour>& swarm) { return swarm.behaviour().keep_connections_alive.exchange(true); });
    // Set on both nodes, since either end may close an idle connection, and before the dial, so
    // that no idle check comes too early. exchange is used for its return value, which gives the
    // step a result to hand back.
    co_await a.run([](Swarm<EchoBehaviour>& swarm) { return swarm.behaviour().keep_connections_alive.exchange(true); });
    co_await start_dial(a, DialOpts::to_address(b_address));
    co_await a.wait_for<ConnectionEstablished>();
    co_await async::sleep_for(1000ms);
    EXPECT_TRUE(a.recorded<ConnectionClosed>().empty());

    // Let go: both ends close it as idle, without a cause.
    co_await a.run([](Swarm<EchoBehaviour>& swarm) { return swarm.behaviour().keep_connections_alive.exchange(false); });
    // Only a's flag has been cleared while b still asks to keep the connection, so the idle check
    // at a is what closes it. The predicate accepts any event; it is passed to reach the time
    // limit after it, ten idle periods long.
    auto closed = co_await a.wait_for<ConnectionClosed>([](const ConnectionClosed&) { return true; }, 3000ms);
    EXPECT_EQ(closed.peer, b.peer_id());
    EXPECT_EQ(closed.num_established, 0u);
    auto connected = co_await a.run([&](Swarm<EchoBehaviour>& swarm) { return swarm.is_connected(b.peer_id()); });
    EXPECT_FALSE(connected);
  });
}

TEST(Swarm, OpenSubstreamKeepsConnectionOpen) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto config = fast_swarm_config();
    // keep_connections_alive stays at its default of false here, so the open substream is the only
    // thing that keeps the connection from going idle.
    config.idle_connection_timeout = 300ms;
    EchoNode a(pool, config), b(pool, config);
    auto b_address = co_await b.listen_with_peer_id();
    co_await start_dial(a, DialOpts::to_address(b_address));
    co_await a.wait_for<ConnectionEstablished>();
    // A substream held open for three idle periods.
    auto hold = [peer = b.peer_id()](Swarm<EchoBehaviour>& swarm) -> asio::awaitable<bool> {
      auto& context = swarm.behaviour().context();
      auto connections = context.connections_to(peer);
      if (connections.empty()) co_return false;
      std::vector<std::string> offered{std::string(EchoBehaviour::kProtocol)};
      // `opened` owns the stream until the coroutine returns. It therefore stays open through the
      // sleep and while the connections are counted.
      auto opened = co_await context.open_stream(connections.front(), std::move(offered));
      if (!opened) co_return false;
      co_await async::sleep_for(900ms);
      co_return context.connections_to(peer).size() == 1;
    };
    auto still_open = co_await a.run_task(hold);
    EXPECT_TRUE(still_open);
    EXPECT_TRUE(a.recorded<ConnectionClosed>().empty());
    // The stream went away with the coroutine, so nothing holds the connection any longer and the
    // idle check closes it. This shows that the substream was what kept it open.
    co_await a.wait_for<ConnectionClosed>([](const ConnectionClosed&) { return true; }, 3000ms);
  });
}

TEST(Swarm, UnspecifiedListenAddressReportsEveryInterface) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    EchoNode a(pool);
    auto listening = co_await a.run([](Swarm<EchoBehaviour>& swarm) {
      return swarm.listen_on(addr("/ip4/0.0.0.0/tcp/0")).has_value();
    });
    CO_ASSERT_TRUE(listening);
    std::set<std::string> expected;
    for (const auto& entry : interface_addresses()) {
      // An IPv4 listen address covers only the IPv4 interfaces, so IPv6 entries would never be
      // reported.
      if (entry.address.is_v4()) expected.insert(entry.address.to_string());
    }
    CO_ASSERT_TRUE(!(expected.empty()));
    // listen_on returns before the addresses have been recorded: they arrive as events, which the
    // swarm's driver has to fetch first.
    co_await async::sleep_for(100ms);
    auto reported = a.recorded<NewListenAddr>();
    std::set<std::string> ips;
    std::set<std::uint16_t> ports;
    for (const auto& event : reported) {
      ips.insert(event.address.ip_address()->to_string());
      ports.insert(*event.address.tcp_port());
    }
    // Comparing the counts as well catches an address reported twice, which the set of addresses
    // alone would hide.
    EXPECT_EQ(reported.size(), expected.size());
    EXPECT_EQ(ips, expected);
    // Port 0 is resolved once for the whole listener, so every interface has to report the same
    // port, and the real one rather than 0.
    CO_ASSERT_TRUE((ports.size()) == (1u));
    EXPECT_NE(*ports.begin(), 0);
  });
}

TEST(Swarm, ListeningOnATakenPortFails) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // This constructor opens, binds and listens, and the acceptor lives to the end of the test, so
    // the port is still taken when the swarm asks for it.
    asio::ip::tcp::acceptor holder(pool, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();
    EchoNode a(pool);
    // The failure comes back from listen_on itself, so there is no event to wait for.
    auto result = co_await a.run([&](Swarm<EchoBehaviour>& swarm) {
      return swarm.listen_on(addr("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
    });
    CO_ASSERT_TRUE(!(result.has_value()));
    EXPECT_NE(result.error().display().find("in use"), std::string::npos) << result.error().display();
  });
}

TEST(Swarm, DroppingASwarmClosesItsConnections) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // Declared outside the inner block, so that b is still there to see the connection go when a
    // is destroyed at the closing brace.
    EchoNode b(pool);
    auto b_address = co_await b.listen_with_peer_id();
    {
      EchoNode a(pool);
      co_await start_dial(a, DialOpts::to_address(b_address));
      co_await a.wait_for<ConnectionEstablished>();
      // b has to know of the connection before a goes. If a were dropped sooner, b might never
      // have had an established connection whose end it could report.
      co_await b.wait_for<ConnectionEstablished>();
    }
    auto closed = co_await b.wait_for<ConnectionClosed>();
    EXPECT_EQ(closed.num_established, 0u);
  });
}

}  // namespace
}  // namespace quibex::p2p::test
