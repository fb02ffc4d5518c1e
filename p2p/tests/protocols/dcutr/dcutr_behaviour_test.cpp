// The DCUtR behaviour driven by hand over a fake swarm: relayed connections appear through
// swarm events, the exchange runs over memory-pipe substreams whose far end the test plays,
// and the direct dials are recorded and their outcomes reported by the test.

#include "p2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "p2p/protocols/dcutr/dcutr_codec.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::dcutr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::addr;
using test::FakeSwarmContext;
using std::chrono::steady_clock;

// A `Behaviour` is taken through hole-punch rounds from either side, with the test playing the
// remote peer. When the behaviour starts, `answer_next` takes the substream it opened and replies;
// when the remote starts, `inbound_exchange` hands one in and the test writes the messages itself.
// In both cases the order is CONNECT, CONNECT, SYNC, then a dial recorded by the shared fake
// context. Our own addresses are put in place before the relayed connection is announced, since
// that event may start a round.
constexpr ConnectionId kRelayedConnection{1};

struct HandDrivenDcutr {
  explicit HandDrivenDcutr(asio::any_io_executor executor)
      : context(std::move(executor)), behaviour(test::random_peer()) {
    behaviour.attach(context);
  }

  // Announces the relayed connection; the /p2p-circuit part of the address marks it as relayed.
  // With `Listener` the remote reached us and the behaviour starts the exchange, with `Dialer` it
  // waits for the remote to do so.
  void relayed_connection(Endpoint role) {
    const auto via = addr("/ip4/5.5.5.5/tcp/1/p2p/" + relay.to_string() + "/p2p-circuit");
    behaviour.on_swarm_event(ConnectionEstablished{remote, kRelayedConnection, ConnectedPoint{role, via, {}}});
  }

  // Takes what is queued now without waiting, and drops items that are not events. Events are
  // consumed, so a later call returns only newer ones.
  std::vector<Behaviour::Event> drain() {
    std::vector<Behaviour::Event> events;
    while (auto item = behaviour.poll()) {
      if (item->index() == 0) events.push_back(std::get<0>(std::move(*item)));
    }
    return events;
  }

  // Waits a bounded time for a substream and removes it from the queue, so repeated calls walk
  // through the rounds in order. It throws on timeout because there is no substream to return.
  asio::awaitable<FakeSwarmContext::Opened> next_stream() {
    for (int i = 0; i < 2000 && context.opened.empty(); ++i) co_await async::sleep_for(1ms);
    if (context.opened.empty()) throw std::runtime_error("no substream opened");
    auto opened = std::move(context.opened.front());
    context.opened.pop_front();
    co_return opened;
  }

  // `count` is the total since the context was made, not the number of new dials, so the third
  // round waits for 3.
  asio::awaitable<void> dials_reach(std::size_t count) {
    for (int i = 0; i < 2000 && context.dials.size() < count; ++i) co_await async::sleep_for(1ms);
    if (context.dials.size() < count) throw std::runtime_error("no dial started");
  }

  // Plays the responder on the next substream, answering after `delay`; returns the moment it
  // began to answer, once it has read the SYNC.
  asio::awaitable<steady_clock::time_point> answer_next(std::vector<Multiaddr> theirs, steady_clock::duration delay,
                                                        std::vector<Multiaddr>* heard = nullptr) {
    auto opened = co_await next_stream();
    EXPECT_EQ(opened.connection, kRelayedConnection);
    EXPECT_EQ(opened.protocol, kProtocol);
    auto connect = co_await read_message(*opened.remote, HolePunch::Type::Connect);
    if (heard) *heard = connect.addresses;
    // The behaviour is waiting for our CONNECT during this pause, so its measured round trip is at
    // least `delay`.
    co_await async::sleep_for(delay);
    HolePunch answer{HolePunch::Type::Connect, std::move(theirs)};
    // Taken before the write, so the moment is no later than the answer's arrival and a lower
    // bound measured from it holds.
    const auto answered = steady_clock::now();
    co_await write_message(*opened.remote, std::move(answer));
    // Our end closes when this coroutine returns, so it stays until the SYNC has been read.
    co_await read_message(*opened.remote, HolePunch::Type::Sync);
    co_return answered;
  }

  // A relayed connection we dialled, and a hole-punch substream the remote opens on it; the
  // remote's end is returned.
  std::unique_ptr<ByteStream> inbound_exchange() {
    // The behaviour has an address to offer in its answer, and the Dialer role below keeps it from
    // opening an exchange of its own.
    context.external = {addr("/ip4/1.1.1.1/tcp/4001")};
    relayed_connection(Endpoint::Dialer);
    auto ends = FakeSwarmContext::inbound_pair(kProtocol);
    behaviour.on_inbound_stream(InboundStream{remote, kRelayedConnection, std::move(ends.first)});
    return std::move(ends.second);
  }

  PeerId remote = test::random_peer();
  PeerId relay = test::random_peer();
  // Built before the behaviour and destroyed after it, because the behaviour is attached to it.
  FakeSwarmContext context;
  Behaviour behaviour;
};

TEST(DcutrBehaviour, TheAcceptingSideStartsAndDialsAsListenerAfterHalfTheRoundTrip) {
  const auto direct = addr("/ip4/2.2.2.2/tcp/4001");
  test::run_async([&]() -> asio::awaitable<void> {
    HandDrivenDcutr node(co_await asio::this_coro::executor);
    node.context.external = {addr("/ip4/1.1.1.1/tcp/4001")};
    // Two candidates are reported, one direct and one through a relay. The offer checked below
    // holds the direct one first, then the confirmed external address; the relayed one is left
    // out, as it cannot give a direct connection.
    node.behaviour.on_swarm_event(NewExternalAddrCandidate{addr("/ip4/1.1.1.1/tcp/5000")});
    node.behaviour.on_swarm_event(NewExternalAddrCandidate{addr("/ip4/5.5.5.5/tcp/1/p2p/" + node.relay.to_string() + "/p2p-circuit")});
    node.relayed_connection(Endpoint::Listener);

    std::vector<Multiaddr> heard;
    // The remote's list also has a relayed address, which must not reach the dial: only `direct`
    // is expected there.
    const std::vector<Multiaddr> theirs{direct, addr("/ip4/6.6.6.6/tcp/1/p2p/" + node.relay.to_string() + "/p2p-circuit")};
    const auto answered = co_await node.answer_next(theirs, 80ms, &heard);
    const std::vector<Multiaddr> offered{addr("/ip4/1.1.1.1/tcp/5000"), addr("/ip4/1.1.1.1/tcp/4001")};
    EXPECT_EQ(heard, offered);

    co_await node.dials_reach(1);
    // The round trip took at least the 80 ms the answer was held back; the SYNC went after the
    // answer arrived, and the dial half the round trip after that.
    EXPECT_GE(node.context.dial_times.front() - answered, 40ms) << "dialled before half the round trip had passed";
    const auto& opts = node.context.dials.front();
    EXPECT_EQ(opts.peer, node.remote);
    EXPECT_EQ(opts.addresses, std::vector<Multiaddr>{direct});
    // Both peers dial at the same moment, so one of them has to act as the listener in the
    // handshake. The side that started the exchange does; the answering side is checked for
    // `Dialer` in a later test.
    EXPECT_EQ(opts.role, Endpoint::Listener);
    EXPECT_EQ(opts.condition, PeerCondition::Always);
    EXPECT_FALSE(opts.extend_addresses);
    // The relayed connection is held while the direct dial is pending, and let go once the result
    // is known, as the last check shows.
    EXPECT_TRUE(node.behaviour.keep_alive(kRelayedConnection));

    const ConnectionId dialled{node.context.next_connection - 1};
    node.behaviour.on_swarm_event(ConnectionEstablished{node.remote, dialled, ConnectedPoint{Endpoint::Dialer, direct, {}}});
    const auto events = node.drain();
    CO_ASSERT_TRUE(events.size() == 1u);
    EXPECT_EQ(events[0].remote_peer_id, node.remote);
    CO_ASSERT_TRUE(events[0].result.has_value());
    EXPECT_EQ(*events[0].result, dialled);
    EXPECT_FALSE(node.behaviour.keep_alive(kRelayedConnection));
  });
}

TEST(DcutrBehaviour, NothingStartsWithoutCandidatesOrOnAConnectionWeDialled) {
  struct Case {
    const char* name;
    bool candidates;
    Endpoint role;
    bool relayed;
  };
  // Each case breaks one of the conditions for starting and leaves the other two met.
  const Case cases[] = {
      {"no candidates", false, Endpoint::Listener, true},
      {"we dialled the relayed connection", true, Endpoint::Dialer, true},
      {"a direct connection", true, Endpoint::Listener, false},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> asio::awaitable<void> {
      HandDrivenDcutr node(co_await asio::this_coro::executor);
      if (c.candidates) node.context.external = {addr("/ip4/1.1.1.1/tcp/4001")};
      if (c.relayed) {
        node.relayed_connection(c.role);
      } else {
        node.behaviour.on_swarm_event(ConnectionEstablished{node.remote, kRelayedConnection, ConnectedPoint{c.role, addr("/ip4/2.2.2.2/tcp/1"), {}}});
      }
      // There is no event to wait for when nothing should happen, so the behaviour gets 50 ms in
      // which a wrong start would show.
      co_await async::sleep_for(50ms);
      EXPECT_TRUE(node.context.opened.empty()) << c.name;
      EXPECT_TRUE(node.context.dials.empty()) << c.name;
      EXPECT_TRUE(node.drain().empty()) << c.name;
      // The protocol is offered on relayed connections whatever the role or candidates, so the
      // remote may still start there. On a direct connection it is not offered.
      EXPECT_EQ(node.behaviour.inbound_protocols(kRelayedConnection).empty(), !c.relayed) << c.name;
    });
  }
}

TEST(DcutrBehaviour, TheOtherSideAnswersAndDialsAsDialerOnSync) {
  test::run_async([&]() -> asio::awaitable<void> {
    HandDrivenDcutr node(co_await asio::this_coro::executor);
    auto initiator = node.inbound_exchange();
    HolePunch connect{HolePunch::Type::Connect, {addr("/ip4/3.3.3.3/tcp/4001")}};
    co_await write_message(*initiator, std::move(connect));
    auto answer = co_await read_message(*initiator, HolePunch::Type::Connect);
    EXPECT_EQ(answer.addresses, std::vector<Multiaddr>{addr("/ip4/1.1.1.1/tcp/4001")});
    // Reading the answer proves that the behaviour has handled our CONNECT, so a dial made too
    // early would probably be recorded by now.
    EXPECT_TRUE(node.context.dials.empty()) << "dialled before SYNC";

    HolePunch sync{HolePunch::Type::Sync, {}};
    co_await write_message(*initiator, std::move(sync));
    co_await node.dials_reach(1);
    const auto& opts = node.context.dials.front();
    EXPECT_EQ(opts.addresses, std::vector<Multiaddr>{addr("/ip4/3.3.3.3/tcp/4001")});
    EXPECT_EQ(opts.role, Endpoint::Dialer);
    EXPECT_EQ(opts.condition, PeerCondition::Always);
  });
}

TEST(DcutrBehaviour, AMalformedExchangeIsReportedAsAnInboundError) {
  test::run_async([&]() -> asio::awaitable<void> {
    HandDrivenDcutr node(co_await asio::this_coro::executor);
    auto initiator = node.inbound_exchange();
    // SYNC is a valid message, but the first one has to be CONNECT, so the exchange fails on order
    // and not on decoding.
    HolePunch sync{HolePunch::Type::Sync, {}};
    co_await write_message(*initiator, std::move(sync));
    std::vector<Behaviour::Event> events;
    // The substream is read in the background, so the error appears some time after the write; the
    // loop stops at the first batch of events.
    for (int i = 0; i < 1000 && events.empty(); ++i) {
      co_await async::sleep_for(1ms);
      events = node.drain();
    }
    CO_ASSERT_TRUE(events.size() == 1u);
    CO_ASSERT_TRUE(!events[0].result.has_value());
    EXPECT_EQ(events[0].result.error().kind, Error::Kind::Inbound);
    EXPECT_EQ(events[0].result.error().display(), "failed to hole-punch connection: inbound exchange failed: expected CONNECT, got SYNC");
    EXPECT_TRUE(node.context.dials.empty());
  });
}

TEST(DcutrBehaviour, GivesUpAfterThreeFailedDials) {
  test::run_async([&]() -> asio::awaitable<void> {
    HandDrivenDcutr node(co_await asio::this_coro::executor);
    node.context.external = {addr("/ip4/1.1.1.1/tcp/4001")};
    node.relayed_connection(Endpoint::Listener);
    // Every attempt is a full round on a new substream over the same relayed connection: a failed
    // dial leads to another CONNECT and SYNC, not just a repeated dial.
    for (std::size_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      std::vector<Multiaddr> theirs{addr("/ip4/2.2.2.2/tcp/4001")};
      co_await node.answer_next(std::move(theirs), 1ms);
      co_await node.dials_reach(attempt);
      // Checked before this round's failure is reported, so in the third round it shows that the
      // first two failures raised no event.
      EXPECT_TRUE(node.drain().empty()) << "reported before the last attempt";
      // The fake context numbers dials from 100, so the three rounds fail ids 100, 101 and 102.
      const ConnectionId dialled{node.context.next_connection - 1};
      node.behaviour.on_swarm_event(OutgoingConnectionError{dialled, node.remote, DialError{DialError::Kind::Transport}});
    }
    // Nothing is awaited after the last failure, so the behaviour has to queue its final event
    // while handling it.
    const auto events = node.drain();
    CO_ASSERT_TRUE(events.size() == 1u);
    CO_ASSERT_TRUE(!events[0].result.has_value());
    EXPECT_EQ(events[0].result.error().display(), "failed to hole-punch connection: gave up after 3 dial attempts");
    EXPECT_EQ(node.context.dials.size(), 3u);
    // `answer_next` removed the substream of each round, so one left here would belong to a
    // further attempt.
    EXPECT_TRUE(node.context.opened.empty()) << "a fourth round began";
  });
}

}  // namespace
}  // namespace quibex::p2p::dcutr
