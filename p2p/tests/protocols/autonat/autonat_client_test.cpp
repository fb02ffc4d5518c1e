// The probing client driven by hand: each probe opens a memory-pipe substream whose far end the
// test answers as a server would; the answers in turn move the status and its confidence.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/core/length_prefixed.hpp"
#include "p2p/protocols/autonat/autonat_behaviour.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace quibex::p2p::autonat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::addr;
using test::FakeSwarmContext;
using Item = std::variant<Behaviour::Event, SwarmAction>;

// With millisecond delays, probes follow one another almost at once. The zero throttle period lets
// the same server be asked again for each probe, which a test with a single server needs. Fields
// not set here keep their defaults, including the confidence limit that the status test counts up
// to.
Config quick_config() {
  Config config;
  config.boot_delay = 1ms;
  config.retry_interval = 1ms;
  config.refresh_interval = 1ms;
  config.throttle_server_period = 0s;
  return config;
}

// Joins a behaviour to a fake swarm and plays both the swarm that polls it and the server that
// answers it. Members are destroyed in reverse order, so the context must stay declared before the
// behaviour attached to it.
struct Client {
  Client(asio::any_io_executor executor, Config config)
      : local(test::random_peer()), context(std::move(executor)), behaviour(local, std::move(config)) {
    behaviour.attach(context);
  }

  // Everything polled until a probe has ended (its Response or Error event), that one included.
  asio::awaitable<std::vector<Item>> until_probe_ends() {
    std::vector<Item> items;
    // Bounds the wait at 2000 sleeps of a millisecond, so a probe that never ends becomes an
    // exception instead of a hang.
    for (int i = 0; i < 2000; ++i) {
      while (auto item = behaviour.poll()) {
        items.push_back(std::move(*item));
        // This pointer leads into the vector and is good only until the next push_back. It is last
        // read in the condition below, before the drain adds more items.
        const auto* event = std::get_if<Behaviour::Event>(&items.back());
        const auto* probe = event ? std::get_if<OutboundProbe>(event) : nullptr;
        if (probe && !std::holds_alternative<OutboundProbe::Request>(probe->value)) {
          // What the answer changed was queued with it.
          while (auto rest = behaviour.poll()) items.push_back(std::move(*rest));
          co_return items;
        }
      }
      // An empty queue means the probe is still waiting on I/O or a timer, and sleeping hands the
      // executor over to it.
      co_await async::sleep_for(1ms);
    }
    throw std::runtime_error("no probe ended");
  }

  // Takes the next probe's substream, checks its DIAL and answers `response`.
  asio::awaitable<DialRequest> serve_next(DialResponse response) {
    // Waits without polling the behaviour, so the probe's Request event stays queued. The
    // until_probe_ends call that follows then returns the request together with its outcome.
    for (int i = 0; i < 2000 && context.opened.empty(); ++i) co_await async::sleep_for(1ms);
    if (context.opened.empty()) throw std::runtime_error("no probe came");
    auto opened = std::move(context.opened.front());
    context.opened.pop_front();
    EXPECT_EQ(opened.protocol, kProtocol);
    auto body = co_await read_length_prefixed(*opened.remote, kMaxMessageSize, "dial");
    // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, so
    // failures that make going on pointless are thrown.
    if (!body) throw std::runtime_error("no DIAL");
    auto request = decode_request(*body);
    if (!request) throw std::runtime_error(request.error());
    // The client has closed its side after the DIAL (the read would wait otherwise), so the
    // answer can be sent and closed cleanly.
    std::array<std::uint8_t, 1> after{};
    const auto read_after = co_await opened.remote->read_some(after);
    EXPECT_EQ(read_after, 0u);
    const auto framed = frame_length_prefixed(encode_response(response));
    co_await opened.remote->write_all(framed);
    co_await opened.remote->close_write();
    co_return std::move(request).value();
  }

  PeerId local;
  FakeSwarmContext context;
  Behaviour behaviour;
};

// Looks for T in one variant. Asking std::get_if for a type the variant does not list would not
// compile, so that case is settled at compile time and gives null. This lets of_kind try the same
// T on both events and actions.
template <class T, class... Ts>
const T* alternative(const std::variant<Ts...>& value) {
  if constexpr ((std::is_same_v<T, Ts> || ...)) {
    return std::get_if<T>(&value);
  } else {
    return nullptr;
  }
}

// The polled events or actions of type T.
template <class T>
std::vector<T> of_kind(const std::vector<Item>& items) {
  std::vector<T> out;
  for (const auto& item : items) {
    // The outer visit picks event or action, and alternative then looks inside it. The pointer
    // leads into items, so the value is copied out before the vector can go away.
    const T* typed = std::visit([](const auto& inner) { return alternative<T>(inner); }, item);
    if (typed != nullptr) out.push_back(*typed);
  }
  return out;
}

// Plays one long conversation with a single server. Each row starts from the state its predecessor
// left, so rows cannot be moved or removed alone.
TEST(AutonatClient, AnswersMoveTheStatusOnlyAfterTheConfidenceIsUsedUp) {
  const auto a = addr("/ip4/1.2.3.4/tcp/4001");
  const auto b = addr("/ip4/1.2.3.4/tcp/4002");
  const DialResponse ok_a{std::nullopt, "", a};
  const DialResponse ok_b{std::nullopt, "", b};
  const DialResponse dial_error{ResponseError::DialError, "unreachable", std::nullopt};
  const DialResponse refused{ResponseError::DialRefused, "busy", std::nullopt};
  // The answer to give, and the state expected once it has been handled. flips marks the rows
  // where the status itself changes, not just the confidence.
  struct Step {
    DialResponse answer;
    NatStatus status;
    std::size_t confidence;
    bool flips;
  };
  // Confidence works the same way in both directions. The third dial error raises Private to 1, so
  // the first ok_b merely spends that and the second one flips to Public(b), starting again from
  // 0. The refusal between the dial errors leaves both status and confidence alone.
  const Step steps[] = {
      {ok_a, NatStatus::Public(a), 0, true},      // the first answer decides at once
      {ok_a, NatStatus::Public(a), 1, false},     // agreement builds confidence
      {dial_error, NatStatus::Public(a), 0, false},  // a contrary answer spends it
      {dial_error, NatStatus::Private(), 0, true},   // the next one flips
      {refused, NatStatus::Private(), 0, false},     // a refusal says nothing about us
      {dial_error, NatStatus::Private(), 1, false},
      {ok_b, NatStatus::Private(), 0, false},
      {ok_b, NatStatus::Public(b), 0, true},
      {ok_b, NatStatus::Public(b), 1, false},
      {ok_b, NatStatus::Public(b), 2, false},
      {ok_b, NatStatus::Public(b), 3, false},
      {ok_b, NatStatus::Public(b), 3, false},  // capped at confidence_max
  };

  test::run_async([&]() -> asio::awaitable<void> {
    Client client(co_await asio::this_coro::executor, quick_config());
    const auto server = test::random_peer();
    // A probe needs an address to offer and a connected server to ask; without either it would end
    // in an error and no substream would be opened.
    client.context.listen = {addr("/ip4/10.0.0.2/tcp/4001")};
    client.behaviour.on_swarm_event(ConnectionEstablished{server, ConnectionId{1}, ConnectedPoint{Endpoint::Dialer, addr("/ip4/8.8.8.8/tcp/4001"), {}}});

    // A default status is Unknown, which is what the first change must report as its old status.
    NatStatus previous;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.status.debug() + " after " + (step.answer.error ? debug(*step.answer.error) : "OK"));
      // Answering must come before collecting, since the probe cannot end until its response
      // arrives.
      const auto request = co_await client.serve_next(step.answer);
      EXPECT_EQ(request.peer, client.local);
      const auto items = co_await client.until_probe_ends();
      EXPECT_EQ(client.behaviour.nat_status(), step.status);
      EXPECT_EQ(client.behaviour.confidence(), step.confidence);

      const auto changes = of_kind<StatusChanged>(items);
      EXPECT_EQ(changes.size(), step.flips ? 1u : 0u);
      if (!changes.empty()) {
        EXPECT_EQ(changes[0].old_status, previous);
        EXPECT_EQ(changes[0].new_status, step.status);
      }
      const auto confirmed = of_kind<ExternalAddrConfirmed>(items);
      const auto expired = of_kind<ExternalAddrExpired>(items);
      // Only a flip to public confirms an address. The first row confirms a, and the eighth
      // confirms b.
      if (step.flips && step.status.is_public()) {
        CO_ASSERT_TRUE(confirmed.size() == 1u);
        EXPECT_EQ(confirmed[0].address, step.status.address());
      } else {
        EXPECT_TRUE(confirmed.empty());
      }
      // The condition groups as (flips and was public), then picks 1 or 0. Row four leaves
      // Public(a) and expires one address, while row eight comes from Private and expires none.
      EXPECT_EQ(expired.size(), step.flips && previous.is_public() ? 1u : 0u);
      const auto probes = of_kind<OutboundProbe>(items);
      // One Request and one ending, in that order.
      CO_ASSERT_TRUE(probes.size() == 2u);
      const auto* asked = std::get_if<OutboundProbe::Request>(&probes[0].value);
      CO_ASSERT_TRUE(asked != nullptr);
      EXPECT_EQ(asked->peer, server);
      if (step.answer.error) {
        const auto* error = std::get_if<OutboundProbe::Error>(&probes[1].value);
        CO_ASSERT_TRUE(error != nullptr);
        EXPECT_EQ(error->error.debug(), "Response(" + debug(*step.answer.error) + ")");
        // The shared id is what ties an outcome to the request that began it.
        EXPECT_EQ(error->probe_id, asked->probe_id);
      } else {
        const auto* response = std::get_if<OutboundProbe::Response>(&probes[1].value);
        CO_ASSERT_TRUE(response != nullptr);
        EXPECT_EQ(response->address, step.answer.address);
      }
      // Updated last, because the checks above need the status from before this step.
      previous = client.behaviour.nat_status();
    }
  }, 1, 20s);
}

// Offers candidate, external and listen addresses at once, together with a relayed address and a
// relayed server, and reads the resulting order from the DIAL that arrives.
TEST(AutonatClient, ProbesObservedCandidatesFirstAndNeverRelayedAddresses) {
  test::run_async([&]() -> asio::awaitable<void> {
    Client client(co_await asio::this_coro::executor, quick_config());
    const auto relay = test::random_peer();
    client.context.listen = {addr("/ip4/10.0.0.2/tcp/4001")};
    client.context.external = {addr("/ip4/1.2.3.4/tcp/4001"),
                               addr("/ip4/5.5.5.5/tcp/1/p2p/" + relay.to_string() + "/p2p-circuit")};
    client.behaviour.on_swarm_event(NewExternalAddrCandidate{addr("/ip4/1.2.3.4/tcp/4001")});
    client.behaviour.on_swarm_event(NewExternalAddrCandidate{addr("/ip4/1.2.3.4/tcp/5000")});
    // A server reached only through a relay is not asked; the direct one is.
    client.behaviour.on_swarm_event(ConnectionEstablished{relay, ConnectionId{1}, ConnectedPoint{Endpoint::Dialer, addr("/ip4/5.5.5.5/tcp/1/p2p/" + relay.to_string() + "/p2p-circuit"), {}}});
    const auto server = test::random_peer();
    // This peer dialed us, and the test expects an incoming direct connection to make it usable as
    // a server too.
    client.behaviour.on_swarm_event(ConnectionEstablished{server, ConnectionId{2}, ConnectedPoint{Endpoint::Listener, addr("/ip4/8.8.8.8/tcp/50000"), addr("/ip4/10.0.0.2/tcp/4001")}});

    DialResponse dial_error{ResponseError::DialError, "", std::nullopt};
    const auto request = co_await client.serve_next(std::move(dial_error));
    // Port 5000 was reported last and comes first. Port 4001 is both a candidate and an external
    // address but is listed once, the listen address ends the list, and the circuit address is
    // left out.
    const std::vector<Multiaddr> expected{addr("/ip4/1.2.3.4/tcp/5000"), addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4001")};
    EXPECT_EQ(request.addresses, expected);
    const auto items = co_await client.until_probe_ends();
    const auto probes = of_kind<OutboundProbe>(items);
    CO_ASSERT_TRUE(!probes.empty());
    const auto* asked = std::get_if<OutboundProbe::Request>(&probes[0].value);
    CO_ASSERT_TRUE(asked != nullptr);
    EXPECT_EQ(asked->peer, server);
  }, 1, 10s);
}

// Each case withholds one of the two things a probe needs, so the error names exactly what is
// lacking.
TEST(AutonatClient, WithoutAddressesOrServersAProbeEndsInAnError) {
  struct Case {
    bool addresses;
    bool server;
    const char* expected;
  };
  for (const Case c : {Case{false, true, "NoAddresses"}, Case{true, false, "NoServer"}}) {
    test::run_async([&]() -> asio::awaitable<void> {
      Client client(co_await asio::this_coro::executor, quick_config());
      if (c.addresses) client.context.listen = {addr("/ip4/10.0.0.2/tcp/4001")};
      if (c.server) {
        client.behaviour.on_swarm_event(ConnectionEstablished{test::random_peer(), ConnectionId{1}, ConnectedPoint{Endpoint::Dialer, addr("/ip4/8.8.8.8/tcp/1"), {}}});
      }
      // No server is played here, as the probe must end by itself without opening a substream.
      const auto items = co_await client.until_probe_ends();
      const auto probes = of_kind<OutboundProbe>(items);
      // Nobody was asked, so there is no Request event before the error, and the error carries no
      // peer.
      CO_ASSERT_TRUE(probes.size() == 1u);
      const auto* error = std::get_if<OutboundProbe::Error>(&probes[0].value);
      CO_ASSERT_TRUE(error != nullptr);
      EXPECT_EQ(error->error.debug(), c.expected);
      EXPECT_FALSE(error->peer.has_value());
      EXPECT_TRUE(client.context.opened.empty());
      // A probe that reached no server is no evidence either way, so the status must not turn
      // Private.
      EXPECT_EQ(client.behaviour.nat_status(), NatStatus::Unknown());
    }, 1, 10s);
  }
}

}  // namespace
}  // namespace quibex::p2p::autonat
