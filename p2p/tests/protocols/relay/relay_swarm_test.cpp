// The relay client's reservations against a scripted relay on another swarm in this process:
// a short grant is renewed on the same connection before it runs out, and a reservation whose
// voucher does not hold up ends the listener without an address.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/async/spawn.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/protocols/relay/circuit_address.hpp"
#include "p2p/protocols/relay/relay_protocol.hpp"
#include "p2p/tests/protocols/relay/relay_node.hpp"
#include "p2p/tests/swarm/test_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Queued by the relay after it has written a grant. The connection id lets the first test check
// that renewals reuse one connection.
struct ReserveAnswered {
  PeerId from;
  ConnectionId connection;
};

// Answers every RESERVE with a grant that runs out `grant` seconds from now, vouched for by
// the relay's key for `vouched_peer` (the asking peer when absent).
class ScriptedRelay final : public NetworkBehaviour {
 public:
  using Event = ReserveAnswered;

  // The state sits in a shared block and not in the behaviour itself, because the detached
  // answer() coroutines can still be running when the behaviour is destroyed.
  ScriptedRelay(Keypair key, std::uint64_t grant, std::optional<PeerId> vouched_peer)
      : shared_(std::make_shared<Shared>(std::move(key), grant, std::move(vouched_peer))) {}
  // Tells coroutines still suspended in a read or write that `context` must no longer be used; the
  // shared block itself lives on until the last of them ends.
  ~ScriptedRelay() override { shared_->alive = false; }

  // Has to run before the first inbound stream, which takes its executor from this pointer.
  void attach(SwarmContext& context) override { shared_->context = &context; }
  std::vector<std::string> inbound_protocols(ConnectionId) const override { return {relay::kHopProtocol}; }
  void on_inbound_stream(InboundStream stream) override {
    async::spawn_detached(shared_->context->executor(), answer(shared_, std::move(stream)), "scripted relay");
  }
  // Hands out one event per call, oldest first, and nullopt once the queue is empty.
  PollResult<Event> poll() {
    if (shared_->answered.empty()) return std::nullopt;
    auto event = shared_->answered.front();
    shared_->answered.pop_front();
    return event;
  }

 private:
  struct Shared {
    Shared(Keypair k, std::uint64_t g, std::optional<PeerId> v) : key(std::move(k)), grant(g), vouched(std::move(v)) {}
    Keypair key;
    std::uint64_t grant;
    std::optional<PeerId> vouched;
    SwarmContext* context = nullptr;
    bool alive = true;
    std::deque<ReserveAnswered> answered;
  };

  // Static, with both arguments by value: the coroutine outlives the call that spawned it, so it
  // must hold no `this` and no reference to the caller's stream.
  static asio::awaitable<void> answer(std::shared_ptr<Shared> shared, InboundStream inbound) {
    auto body = co_await read_length_prefixed(*inbound.stream, 4096, "hop message");
    relay::pb::HopMessage request;
    // A failed read, an unparsable body and a message of another type all end in a reset without
    // an event, so the recorded events count only reservations.
    if (!body || !request.ParseFromArray(body->data(), static_cast<int>(body->size())) ||
        request.type() != relay::pb::HopMessage::RESERVE) {
      inbound.stream->reset();
      co_return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The expiry is an absolute time in whole seconds, and the cast drops the fraction. With a
    // grant of 2 asked for at 1000.9 s, it is 1002, so 1.1 s remain; a grant of 2 thus lasts
    // between one and two seconds.
    const auto expire = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) +
                        shared->grant;
    const auto relay_id = PeerId::from_public_key(shared->key.public_key());
    // The voucher is signed with the relay's real key in either case. With `vouched` set, the peer
    // it names is the one thing that does not fit the asker.
    const relay::Voucher voucher{relay_id, shared->vouched.value_or(inbound.peer), expire};
    relay::pb::HopMessage reply;
    reply.set_type(relay::pb::HopMessage::STATUS);
    reply.set_status(relay::pb::OK);
    // The same `expire` goes into the reservation and into the sealed voucher, so the two agree.
    reply.mutable_reservation()->set_expire(expire);
    reply.mutable_reservation()->set_voucher(as_string(relay::seal_voucher(voucher, shared->key)));
    // A named local, so that the bytes stay in the coroutine frame while write_all is suspended.
    const auto framed = frame_length_prefixed(as_bytes(reply.SerializeAsString()));
    co_await inbound.stream->write_all(framed);
    co_await inbound.stream->close_write();
    // Checked after the last suspension point, since the behaviour may have gone during the read
    // or the writes, and `context` with it.
    if (!shared->alive) co_return;
    shared->answered.push_back(ReserveAnswered{inbound.peer, inbound.connection});
    // Wakes the swarm only after the push, so that the poll that follows finds the event.
    shared->context->wake();
  }

  std::shared_ptr<Shared> shared_;
};

using RelayTestNode = TestNode<ScriptedRelay>;

// One key goes to both the behaviour and the node. The relay id in the voucher is derived from it
// and so matches the peer id the client dials.
std::unique_ptr<RelayTestNode> scripted_relay(asio::any_io_executor pool, std::uint64_t grant,
                                              std::optional<PeerId> vouched_peer = std::nullopt) {
  auto key = Keypair::generate_ed25519();
  auto behaviour = std::make_unique<ScriptedRelay>(key, grant, std::move(vouched_peer));
  return std::make_unique<RelayTestNode>(pool, fast_swarm_config(), std::move(behaviour), key);
}

TEST(RelaySwarm, AShortReservationIsRenewedOnTheSameKeptConnectionBeforeItRunsOut) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto relay_node = scripted_relay(pool, 2);
    // An idle time far below the grant: only the held reservation keeps the relay connection.
    auto config = fast_swarm_config();
    config.idle_connection_timeout = 300ms;
    RelayNode b(pool, config);
    const auto relay_address = co_await relay_node->listen_with_peer_id();
    auto listening = co_await b.listen_on(relay::circuit_of(relay_address));
    // Success only means that the listener was started. Whether the relay grants anything shows
    // later, in events.
    CO_ASSERT_TRUE(listening.has_value());

    auto first = [](const relay::ReservationReqAccepted& e) { return !e.renewal; };
    const auto accepted = co_await b.wait_relay<relay::ReservationReqAccepted>(first);
    EXPECT_EQ(accepted.relay_peer_id, relay_node->peer_id());
    EXPECT_FALSE(accepted.limit.has_value());  // the scripted relay names no limit
    const auto granted_at = std::chrono::steady_clock::now();
    auto renewed = [](const relay::ReservationReqAccepted& e) { return e.renewal; };
    // The wait is longer than the two-second bound checked below, so a renewal after 2.5 s would
    // fail that comparison with its measured time instead of ending the wait.
    co_await b.wait_relay<relay::ReservationReqAccepted>(renewed, 3s);
    // Renewed within the two-second grant, not after it ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - granted_at, 2s);
    // And again, from the renewed grant.
    auto renewed_twice = [&b] { return b.relay_events<relay::ReservationReqAccepted>().size() >= 3; };
    // Three acceptances are the first grant and two renewals, which shows that a renewal schedules
    // the next one.
    co_await eventually(renewed_twice);

    // One connection to the relay carried them all, and the address was announced once.
    auto relay_answered_thrice = [&relay_node] {
      return relay_node->recorded<BehaviourEvent<ReserveAnswered>>().size() >= 3;
    };
    // The relay queues its event after writing the reply, so the client can see its third
    // acceptance before the relay has recorded the third answer. Hence a second wait.
    co_await eventually(relay_answered_thrice);
    const auto reserves = relay_node->recorded<BehaviourEvent<ReserveAnswered>>();
    for (const auto& r : reserves) EXPECT_EQ(r.event.connection, reserves.front().event.connection);
    EXPECT_EQ(b.network_events<NewListenAddr>().size(), 1u);
    EXPECT_EQ(b.network_events<ExternalAddrConfirmed>().size(), 1u);
    EXPECT_TRUE(b.network_events<ListenerClosed>().empty());

    // Closing the listener stops the renewals and withdraws the circuit address.
    const auto closed = co_await b.close_listener(*listening);
    // A close that was asked for carries no error, unlike the closes in the tests below.
    EXPECT_FALSE(closed.error.has_value());
    auto withdrawn = [&b] { return b.network_events<ExternalAddrExpired>().size() == 1; };
    co_await eventually(withdrawn);
    EXPECT_EQ(b.network_events<ExternalAddrExpired>().front().address,
              b.network_events<ExternalAddrConfirmed>().front().address);
    // Counted once the withdrawal has been seen, so that renewals answered before the close are
    // already in the number.
    const auto answered_before = relay_node->recorded<BehaviourEvent<ReserveAnswered>>().size();
    // As long as a whole grant: a renewal still scheduled would come due within this time and
    // raise the count.
    co_await async::sleep_for(2s);
    EXPECT_EQ(relay_node->recorded<BehaviourEvent<ReserveAnswered>>().size(), answered_before);
  });
}

TEST(RelaySwarm, AReservationWithAForeignVoucherEndsTheListener) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    const auto stranger = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    // An hour's grant keeps expiry out of the picture, leaving the voucher as the reason for the
    // listener to end.
    auto relay_node = scripted_relay(pool, 3600, stranger);
    RelayNode b(pool);
    const auto relay_address = co_await relay_node->listen_with_peer_id();
    auto listening = co_await b.listen_on(relay::circuit_of(relay_address));
    CO_ASSERT_TRUE(listening.has_value());
    const auto id = *listening;
    auto this_listener = [id](const ListenerClosed& e) { return e.listener == id; };
    const auto closed = co_await b.wait_network<ListenerClosed>(this_listener);
    CO_ASSERT_TRUE(closed.error.has_value());
    // Pins the cause, since a failed dial or a reset stream would close the listener with an error
    // too.
    EXPECT_NE(closed.error->find("voucher names another peer"), std::string::npos) << *closed.error;
    EXPECT_TRUE(closed.addresses.empty());
    EXPECT_TRUE(b.network_events<NewListenAddr>().empty());
    EXPECT_TRUE(b.network_events<ExternalAddrConfirmed>().empty());
    // Nothing was confirmed, so there is nothing to withdraw either.
    EXPECT_TRUE(b.network_events<ExternalAddrExpired>().empty());
    EXPECT_TRUE(b.relay_events<relay::ReservationReqAccepted>().empty());
  });
}

TEST(RelaySwarm, AnUnreachableRelayEndsTheListenerWithTheDialError) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    RelayNode b(pool);
    const auto nobody = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    // Port 1 on loopback: nothing listens there.
    const auto relay_address = Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value().with(Component::p2p(nobody));
    // Starting the listener succeeds even here: the dial's failure arrives afterwards, as the
    // error of the closed listener.
    auto listening = co_await b.listen_on(relay::circuit_of(relay_address));
    CO_ASSERT_TRUE(listening.has_value());
    // This node has a single listener, so the first close seen has to be its own.
    auto any = [](const ListenerClosed&) { return true; };
    const auto closed = co_await b.wait_network<ListenerClosed>(any);
    CO_ASSERT_TRUE(closed.error.has_value());
    EXPECT_NE(closed.error->find("cannot connect to the relay"), std::string::npos) << *closed.error;
  });
}

}  // namespace
}  // namespace quibex::p2p::test
