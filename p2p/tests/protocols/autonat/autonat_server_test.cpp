// The dial-back server driven by hand: a DIAL arrives on a memory-pipe substream of a
// connection whose remote address the test chooses, dials are recorded instead of made, and
// the test reports their outcome. What is refused must never start a dial.

#include "p2p/core/length_prefixed.hpp"
#include "p2p/protocols/autonat/autonat_behaviour.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::autonat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::addr;
using test::FakeSwarmContext;

// Each case sends one encoded request through a real `Behaviour` and checks three things: the
// decoded answer, the dials it asked for and the events it raised. `exchange` builds a server,
// announces the requester's connection and passes the bytes to `ask`, which stands in for the
// swarm by reporting how the recorded dial ended; `settle` then collects the events. The
// connection has to be announced before its substream arrives, because its observed address
// decides which requested addresses may be dialled. The fake context's dial list and id counter
// link a dial to its outcome, so requests run one after another.
constexpr ConnectionId kConnection{7};

Config server_config() {
  Config config;
  config.boot_delay = 1h;  // no probes of our own here
  return config;
}

// One request from `peer` on a connection from `observed`; `outcome` reports the dial, if any.
enum class DialBack { Connects, Fails, Silent };

// `response` stays empty if the substream gave no frame or the frame did not decode. A refusal is
// a response with its error set, not an empty one.
struct Exchange {
  std::optional<DialResponse> response;
  std::vector<DialOpts> dials;
  std::vector<Behaviour::Event> events;
};

struct HandDrivenServer {
  HandDrivenServer(asio::any_io_executor executor, Config config)
      : context(std::move(executor)), behaviour(test::random_peer(), std::move(config)) {
    behaviour.attach(context);
  }

  void connect(const PeerId& peer, ConnectionId id, Multiaddr observed) {
    // The Listener role says that the remote dialled us, so `observed` is the address the
    // requester was seen at. Its IP is what the requested addresses are held against.
    behaviour.on_swarm_event(ConnectionEstablished{peer, id, ConnectedPoint{Endpoint::Listener, std::move(observed), addr("/ip4/9.9.9.9/tcp/4001")}});
  }

  // The events polled until the last exchange ended (in a Response or an Error).
  asio::awaitable<std::vector<Behaviour::Event>> settle() {
    std::vector<Behaviour::Event> events;
    // The wait is bounded at 2000 rounds of at least 1 ms. If no closing event comes, the events
    // so far are returned and the caller's count check fails instead of the test hanging.
    for (int i = 0; i < 2000; ++i) {
      while (auto item = behaviour.poll()) {
        // Only the first alternative of a polled item is an event; the others are dropped here.
        if (item->index() != 0) continue;
        events.push_back(std::get<0>(std::move(*item)));
        // A Request is an opening event, so polling goes on after it. An accepted and connected
        // probe gives Request then Response, two events, while a refusal ends at once with a
        // single Error. `std::get` throws if an event of another kind turns up.
        if (!std::holds_alternative<InboundProbe::Request>(std::get<InboundProbe>(events.back()).value)) co_return events;
      }
      co_await async::sleep_for(1ms);
    }
    co_return events;
  }

  // The context is declared before the behaviour attached to it, so it is built first and
  // destroyed last. Swapping the two would leave the behaviour holding a dead context during
  // destruction.
  FakeSwarmContext context;
  Behaviour behaviour;
};

// Sends one framed request on a fresh substream, reports the dial's outcome to the behaviour and
// returns the decoded answer, or nothing if reading or decoding fails. The connection must already
// be known to the server, and no second `ask` may overlap, since the newest dial is taken to be
// this request's.
asio::awaitable<std::optional<DialResponse>> ask(HandDrivenServer& server, PeerId peer, ConnectionId connection,
                                                 std::vector<std::uint8_t> body, DialBack outcome) {
  auto ends = FakeSwarmContext::inbound_pair(kProtocol);
  auto theirs = std::move(ends.second);
  // Counted before the request goes out: the server may dial before the write returns.
  const auto dials_before = server.context.dials.size();
  server.behaviour.on_inbound_stream(InboundStream{peer, connection, std::move(ends.first)});
  const auto framed = frame_length_prefixed(body);
  co_await theirs->write_all(framed);

  // With Silent no outcome is reported, so the read below waits until the server's own timeout
  // makes it answer.
  if (outcome != DialBack::Silent) {
    // A refusal answers without dialling; an accepted request dials before it answers.
    for (int i = 0; i < 200 && server.context.dials.size() == dials_before; ++i) co_await async::sleep_for(1ms);
    // A refused request never adds a dial, so it sits through all 200 rounds above before its
    // answer is read. Without this check the code below would report an outcome for an earlier
    // request's dial, or read an empty list.
    if (server.context.dials.size() > dials_before) {
      // The fake context hands out `next_connection++`, starting at 100: after the first dial the
      // counter is 101, and 101 - 1 gives back id 100. The outcome must carry this id for the
      // behaviour to match it to its dial.
      const ConnectionId id{server.context.next_connection - 1};
      const auto& dialled = server.context.dials.back();
      if (outcome == DialBack::Connects) {
        // The first dialled address is reported as the one that connected, which is why the tests
        // expect the answer to name `dialled.front()`.
        server.behaviour.on_swarm_event(ConnectionEstablished{peer, id, ConnectedPoint{Endpoint::Dialer, dialled.addresses.front(), {}}});
      } else {
        server.behaviour.on_swarm_event(OutgoingConnectionError{id, peer, DialError{DialError::Kind::Transport}});
      }
    }
  }
  auto answer = co_await read_length_prefixed(*theirs, kMaxMessageSize, "answer");
  if (!answer) co_return std::nullopt;
  auto decoded = decode_response(*answer);
  if (!decoded) co_return std::nullopt;
  co_return std::move(decoded).value();
}

// Runs one request against a server of its own, so throttle counts and probe ids never carry over
// between cases. The results are copied out because the server ends with this coroutine.
asio::awaitable<Exchange> exchange(Config config, PeerId connected_peer, Multiaddr observed, std::vector<std::uint8_t> body,
                                   DialBack outcome) {
  HandDrivenServer server(co_await asio::this_coro::executor, std::move(config));
  server.connect(connected_peer, kConnection, std::move(observed));
  Exchange result;
  result.response = co_await ask(server, connected_peer, kConnection, std::move(body), outcome);
  result.dials = server.context.dials;
  result.events = co_await server.settle();
  co_return result;
}

// The peer named in the body is independent of the peer on the connection, which lets a case claim
// someone else's id.
std::vector<std::uint8_t> dial_request(const PeerId& peer, std::vector<Multiaddr> addresses) {
  return encode_request(DialRequest{peer, std::move(addresses)});
}

TEST(AutonatServer, RefusesWithoutDiallingAndAcceptsOnlyTheObservedIp) {
  const auto peer = test::random_peer();
  const auto observed = addr("/ip4/1.2.3.4/tcp/55000");
  const auto mine = addr("/ip4/1.2.3.4/tcp/4001");
  const auto elsewhere = addr("/ip4/5.6.7.8/tcp/4001");
  // The same settings with the global-IP filter off, so one private address can be tried both
  // ways.
  Config local_ips = server_config();
  local_ips.only_global_ips = false;

  struct Case {
    const char* name;
    Config config;
    Multiaddr observed;
    std::vector<std::uint8_t> body;
    DialBack outcome;
    std::optional<ResponseError> expected;  // absent: OK
    std::vector<Multiaddr> dialled;         // empty: no dial may start
  };
  const Case cases[] = {
      {"connects: OK with the address", server_config(), observed, dial_request(peer, {elsewhere, mine}),
       DialBack::Connects, std::nullopt, {mine}},
      {"dial fails: E_DIAL_ERROR", server_config(), observed, dial_request(peer, {mine}), DialBack::Fails,
       ResponseError::DialError, {mine}},
      {"only other IPs: refused", server_config(), observed, dial_request(peer, {elsewhere}), DialBack::Connects,
       ResponseError::DialRefused, {}},
      {"no addresses: refused", server_config(), observed, dial_request(peer, {}), DialBack::Connects,
       ResponseError::DialRefused, {}},
      {"someone else's peer id: bad request", server_config(), observed, dial_request(test::random_peer(), {mine}),
       DialBack::Connects, ResponseError::BadRequest, {}},
      {"relayed connection: refused", server_config(),
       addr("/ip4/1.2.3.4/tcp/1/p2p/" + test::random_peer().to_string() + "/p2p-circuit"), dial_request(peer, {mine}),
       DialBack::Connects, ResponseError::DialRefused, {}},
      {"private IP with only_global_ips: refused", server_config(), addr("/ip4/192.168.1.5/tcp/5000"),
       dial_request(peer, {addr("/ip4/192.168.1.5/tcp/4001")}), DialBack::Connects, ResponseError::DialRefused, {}},
      {"private IP without only_global_ips: dialled", local_ips, addr("/ip4/192.168.1.5/tcp/5000"),
       dial_request(peer, {addr("/ip4/192.168.1.5/tcp/4001")}), DialBack::Connects, std::nullopt,
       {addr("/ip4/192.168.1.5/tcp/4001")}},
      {"not a DIAL: bad request", server_config(), observed, encode_response(DialResponse{}), DialBack::Connects,
       ResponseError::BadRequest, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange result;
    test::run_async([&]() -> asio::awaitable<void> { result = co_await exchange(c.config, peer, c.observed, c.body, c.outcome); }, 1,
                    10s);
    ASSERT_TRUE(result.response.has_value());
    EXPECT_EQ(result.response->error, c.expected) << result.response->status_text;
    if (c.dialled.empty()) {
      EXPECT_TRUE(result.dials.empty()) << "a refused request started a dial";
      continue;
    }
    // All accepted addresses go into one dial, not one dial each.
    ASSERT_EQ(result.dials.size(), 1u);
    const auto& opts = result.dials.front();
    EXPECT_EQ(opts.peer, peer);
    EXPECT_EQ(opts.addresses, c.dialled);
    // The requester is connected already, through the connection its request came on, so a
    // condition that skips connected peers would stop every dial-back.
    EXPECT_EQ(opts.condition, PeerCondition::Always);
    // Extending the dial could bring in addresses that never passed the observed-IP check.
    EXPECT_FALSE(opts.extend_addresses);
    // A dial that failed has dialled addresses too, but its answer carries an error, so the
    // address and event checks apply to OK answers only.
    if (!c.expected) {
      EXPECT_EQ(result.response->address, c.dialled.front());
      // The events tell the request and the answer, with one probe id.
      ASSERT_EQ(result.events.size(), 2u);
      const auto* request = std::get_if<InboundProbe::Request>(&std::get<InboundProbe>(result.events[0]).value);
      const auto* response = std::get_if<InboundProbe::Response>(&std::get<InboundProbe>(result.events[1]).value);
      ASSERT_TRUE(request && response);
      EXPECT_EQ(request->addresses, c.dialled);
      EXPECT_EQ(response->address, c.dialled.front());
      EXPECT_EQ(request->probe_id, response->probe_id);
    }
  }
}

TEST(AutonatServer, RefusalsAreReportedAsInboundErrors) {
  const auto peer = test::random_peer();
  Exchange result;
  test::run_async([&]() -> asio::awaitable<void> {
    auto body = dial_request(peer, {addr("/ip4/5.6.7.8/tcp/1")});
    result = co_await exchange(server_config(), peer, addr("/ip4/1.2.3.4/tcp/1"), std::move(body), DialBack::Connects);
  }, 1, 10s);
  ASSERT_EQ(result.events.size(), 1u);
  const auto* error = std::get_if<InboundProbe::Error>(&std::get<InboundProbe>(result.events[0]).value);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->peer, peer);
  EXPECT_EQ(error->error.debug(), "Response(DialRefused)");
}

TEST(AutonatServer, ADialThatNeverEndsIsAnsweredWithADialErrorAtTheTimeout) {
  const auto peer = test::random_peer();
  Config config = server_config();
  // Short enough to keep the test quick, and far below the 10 s limit of the run, so the server's
  // timeout is what ends the exchange.
  config.timeout = 200ms;
  Exchange result;
  const auto started = std::chrono::steady_clock::now();
  test::run_async([&]() -> asio::awaitable<void> {
    auto body = dial_request(peer, {addr("/ip4/1.2.3.4/tcp/2")});
    result = co_await exchange(config, peer, addr("/ip4/1.2.3.4/tcp/1"), std::move(body), DialBack::Silent);
  }, 1, 10s);
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(result.response->error, ResponseError::DialError);
  // One recorded dial shows that the request was accepted and then timed out, as opposed to being
  // refused.
  EXPECT_EQ(result.dials.size(), 1u);
  // The clock started before the server existed, so the elapsed time includes setup. It proves
  // only that the answer came no sooner than 200 ms after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(AutonatServer, RequestsAreThrottledPerPeerAndOverall) {
  const auto first = test::random_peer();
  const auto second = test::random_peer();
  Config config = server_config();
  config.throttle_clients_peer_max = 2;
  config.throttle_clients_global_max = 3;
  // An hour-long period keeps any request from ageing out of the counts while the test runs.
  config.throttle_clients_period = 1h;
  std::vector<std::optional<ResponseError>> outcomes;
  std::size_t dials = 0;
  test::run_async([&]() -> asio::awaitable<void> {
    // One server takes all five requests because the counts live in its behaviour; `exchange`
    // would start them afresh each time.
    HandDrivenServer server(co_await asio::this_coro::executor, config);
    const auto third = test::random_peer();
    // Each peer has its own observed IP and later asks for an address on it, so a refusal can come
    // only from the throttle.
    server.connect(first, ConnectionId{1}, addr("/ip4/1.2.3.4/tcp/1"));
    server.connect(second, ConnectionId{2}, addr("/ip4/5.6.7.8/tcp/1"));
    server.connect(third, ConnectionId{3}, addr("/ip4/8.8.4.4/tcp/1"));
    struct Ask {
      PeerId peer;
      ConnectionId connection;
      Multiaddr address;
    };
    const Ask order[] = {
        {first, ConnectionId{1}, addr("/ip4/1.2.3.4/tcp/4001")},  // accepted
        {first, ConnectionId{1}, addr("/ip4/1.2.3.4/tcp/4001")},  // accepted: the peer's second
        {first, ConnectionId{1}, addr("/ip4/1.2.3.4/tcp/4001")},  // refused: over the peer's limit
        {second, ConnectionId{2}, addr("/ip4/5.6.7.8/tcp/4001")},  // accepted: the third overall
        {third, ConnectionId{3}, addr("/ip4/8.8.4.4/tcp/4001")},  // refused: over the global limit
    };
    // The fourth request also shows that refusals are not counted. Two were accepted before it;
    // had the refused third used a slot, the total would already be 3 and `second` would be turned
    // away.
    for (const auto& [peer, connection, address] : order) {
      auto body = dial_request(peer, {address});
      auto response = co_await ask(server, peer, connection, std::move(body), DialBack::Connects);
      // The plain ASSERT macros use `return`, which a coroutine does not allow.
      CO_ASSERT_TRUE(response.has_value());
      outcomes.push_back(response->error);
    }
    dials = server.context.dials.size();
  }, 1, 10s);
  const std::vector<std::optional<ResponseError>> expected{std::nullopt, std::nullopt, ResponseError::DialRefused, std::nullopt,
                                                           ResponseError::DialRefused};
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(dials, 3u);
}

TEST(AutonatServer, AtMostMaxPeerAddressesAreDialled) {
  const auto peer = test::random_peer();
  std::vector<Multiaddr> many;
  // All twenty addresses are on the observed IP and differ only in port, so the limit alone can
  // shorten the list.
  for (int port = 1; port <= 20; ++port) many.push_back(addr("/ip4/1.2.3.4/tcp/" + std::to_string(port)));
  Config config = server_config();
  config.max_peer_addresses = 4;
  Exchange result;
  test::run_async([&]() -> asio::awaitable<void> {
    result =
        co_await exchange(config, peer, addr("/ip4/1.2.3.4/tcp/999"), dial_request(peer, many), DialBack::Connects);
  }, 1, 10s);
  ASSERT_EQ(result.dials.size(), 1u);
  // The first four are kept in the order requested, ports 1 to 4.
  EXPECT_EQ(result.dials.front().addresses, std::vector<Multiaddr>(many.begin(), many.begin() + 4));
}

}  // namespace
}  // namespace quibex::p2p::autonat
