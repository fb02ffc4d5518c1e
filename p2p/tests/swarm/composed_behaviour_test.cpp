/*
 * Checks how a composed behaviour spreads calls over its members and merges their answers. Three
 * recorders fill its slots, with the middle one left null, and each test sets a recorder's public
 * fields, calls the composed object and looks at the result. The recorders write to one log owned
 * by the fixture, so comparing the whole log shows both who was called and in what order.
 */
#include "p2p/swarm/composed_behaviour.hpp"

#include "p2p/core/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

using Log = std::vector<std::string>;

// A member that says what happens to it in a log shared with the others.
template <int N>
class Recorder : public NetworkBehaviour {
 public:
  // Nested in the template, so each N has its own distinct event type.
  struct Event {
    int value = 0;
  };

  // Keeps a reference, so the log must outlive the recorder.
  explicit Recorder(Log& log) : log_(log) {}

  void attach(SwarmContext&) override { log_.push_back(name() + " attach"); }
  Result<void, ConnectionDenied> on_new_connection(const PeerId&, ConnectionId, const ConnectedPoint&) override {
    log_.push_back(name() + " new connection");
    // The call is logged before this check, so a refusing member still leaves its line in the log.
    if (refuse) return fail(ConnectionDenied{name() + " refuses"});
    return {};
  }
  void on_swarm_event(const FromSwarm& event) override {
    log_.push_back(name() + " event " + std::to_string(event.index()));
  }
  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId, const std::optional<PeerId>&,
                                                                       std::span<const Multiaddr>, Endpoint) override {
    // A refusal wins over any addresses set. Unlike on_new_connection, this call leaves nothing in
    // the log.
    if (refuse) return fail(ConnectionDenied{name() + " refuses"});
    return addresses;
  }
  std::vector<std::string> inbound_protocols(ConnectionId) const override { return protocols; }
  void on_inbound_stream(InboundStream stream) override {
    log_.push_back(name() + " stream " + stream.stream->protocol());
  }
  bool keep_alive(ConnectionId) const override { return keeps_alive; }
  // Hands out one queued output per call, oldest first, and nothing once the queue is empty. The
  // log line comes first, so that a poll that yields nothing is visible too.
  PollResult<Event> poll() {
    log_.push_back(name() + " poll");
    if (outputs.empty()) return std::nullopt;
    auto next = std::move(outputs.front());
    outputs.pop_front();
    return next;
  }

  std::string name() const { return "m" + std::to_string(N); }

  // Index 0 is the member's own event and index 1 an action for the swarm; the polling test relies
  // on these indexes.
  std::deque<std::variant<Event, SwarmAction>> outputs;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> addresses;
  bool refuse = false;
  bool keeps_alive = false;

 private:
  Log& log_;
};

using Composed = ComposedBehaviour<Recorder<0>, Recorder<1>, Recorder<2>>;

// A context that lets attach be called without a real swarm: opening a stream or dialling fails,
// the lists are empty and the executor is an empty one that can run no work.
class NoSwarm final : public SwarmContext {
 public:
  boost::asio::any_io_executor executor() const override { return {}; }
  const PeerId& local_peer_id() const override { return peer_; }
  const PublicKey& local_public_key() const override { return key_.public_key(); }
  void wake() override {}
  boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream(
      ConnectionId, std::vector<std::string>) override {
    co_return fail(OpenStreamError{});
  }
  Result<ConnectionId, DialError> dial(DialOpts) override { return fail(DialError{}); }
  std::vector<Multiaddr> listen_addresses() const override { return {}; }
  std::vector<Multiaddr> external_addresses() const override { return {}; }
  std::vector<std::string> supported_protocols() const override { return {}; }
  std::vector<ConnectionId> connections_to(const PeerId&) const override { return {}; }

 private:
  // Must stay above the peer id, because members are initialised in declaration order and the id
  // is derived from this key.
  Keypair key_ = Keypair::generate_ed25519();
  PeerId peer_ = PeerId::from_public_key(key_.public_key());
};

struct ComposedBehaviourTest : ::testing::Test {
  // Member 1's slot is empty, like a member switched off.
  ComposedBehaviourTest() : composed(std::make_unique<Recorder<0>>(log), nullptr, std::make_unique<Recorder<2>>(log)) {}

  // Dereferences the slot, which works for members 0 and 2 only, as slot 1 holds null.
  Recorder<0>& first() { return *composed.member<0>(); }
  Recorder<2>& last() { return *composed.member<2>(); }
  Multiaddr address(int port) { return *Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(port)); }

  // Declared before the composed behaviour, so it is built before the recorders that refer to it
  // and destroyed after them.
  Log log;
  Composed composed;
  PeerId peer = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
};

TEST_F(ComposedBehaviourTest, PollsInMemberOrderAndReachesLaterMembersOnlyWhenEarlierOnesAreQuiet) {
  first().outputs.push_back(Recorder<0>::Event{1});
  first().outputs.push_back(SwarmAction(CloseConnectionAction{peer, std::nullopt}));
  last().outputs.push_back(Recorder<2>::Event{3});

  auto one = composed.poll();
  ASSERT_TRUE(one && one->index() == 0);
  EXPECT_EQ(std::get<0>(*one).index(), 0u);
  // The inner get takes the event out of the poll result; the outer one takes member 0's
  // alternative out of the composed event.
  EXPECT_EQ(std::get<0>(std::get<0>(*one)).value, 1);

  auto two = composed.poll();
  ASSERT_TRUE(two && two->index() == 1);  // an action passes through unchanged
  EXPECT_TRUE(std::holds_alternative<CloseConnectionAction>(std::get<1>(*two)));

  // The first member's two outputs are used up, so this poll asks it in vain and goes on to the
  // last member.
  auto three = composed.poll();
  ASSERT_TRUE(three && three->index() == 0);
  EXPECT_EQ(std::get<0>(*three).index(), 2u);  // the event of the member at position 2
  EXPECT_EQ(std::get<2>(std::get<0>(*three)).value, 3);

  // Both queues are empty now, so this poll asks both members and adds the final two log lines.
  EXPECT_FALSE(composed.poll().has_value());
  // The first member was polled each time; the last only when the first had nothing.
  EXPECT_EQ(log, (Log{"m0 poll", "m0 poll", "m0 poll", "m2 poll", "m0 poll", "m2 poll"}));
}

TEST_F(ComposedBehaviourTest, SwarmEventsReachThePresentMembersInOrder) {
  NoSwarm context;
  composed.attach(context);
  composed.on_swarm_event(NewListenAddr{ListenerId{1}, address(1)});
  // The number is taken from the variant itself, so the test holds if the alternatives are
  // reordered.
  const auto new_listen_addr = std::to_string(FromSwarm(NewListenAddr{}).index());
  EXPECT_EQ(log, (Log{"m0 attach", "m2 attach", "m0 event " + new_listen_addr, "m2 event " + new_listen_addr}));
}

TEST_F(ComposedBehaviourTest, DialAddressesAreConcatenatedInMemberOrderAndOneRefusalRefusesTheDial) {
  first().addresses = {address(1), address(2)};
  // Address 1 is offered by both members and is expected twice: the lists are joined without
  // removing duplicates.
  last().addresses = {address(3), address(1)};
  auto gathered = composed.extra_dial_addresses(ConnectionId{1}, peer, {}, Endpoint::Dialer);
  ASSERT_TRUE(gathered.has_value());
  EXPECT_EQ(*gathered, (std::vector<Multiaddr>{address(1), address(2), address(3), address(1)}));

  // The first member still offers its two addresses, yet the result is the last member's refusal
  // and not a partial list.
  last().refuse = true;
  auto refused = composed.extra_dial_addresses(ConnectionId{1}, peer, {}, Endpoint::Dialer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, "m2 refuses");
}

TEST_F(ComposedBehaviourTest, ConnectionIsRefusedWhenAnyMemberRefuses) {
  EXPECT_TRUE(composed.on_new_connection(peer, ConnectionId{1}, {}).has_value());
  // One refusal is enough though the last member would accept, and its cause comes through
  // unchanged.
  first().refuse = true;
  auto refused = composed.on_new_connection(peer, ConnectionId{2}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, "m0 refuses");
}

TEST_F(ComposedBehaviourTest, InboundProtocolsAreTheUnionAndSubstreamsGoToTheirOwner) {
  first().protocols = {"/a/1", "/shared/1"};
  last().protocols = {"/shared/1", "/b/1"};
  // The shared protocol is listed once, at the place where the first member named it.
  EXPECT_EQ(composed.inbound_protocols(ConnectionId{1}), (std::vector<std::string>{"/a/1", "/shared/1", "/b/1"}));

  // The order differs from the member order, so the log shows that the protocol picks the
  // receiver. The shared protocol goes to member 0, the earlier of the two that list it.
  for (const char* protocol : {"/b/1", "/shared/1", "/a/1"}) {
    auto [ours, theirs] = make_memory_pipe();
    auto stream = std::make_unique<SwarmStream>(std::move(ours), protocol, KeepAliveToken());
    composed.on_inbound_stream(InboundStream{peer, ConnectionId{1}, std::move(stream)});
  }
  EXPECT_EQ(log, (Log{"m2 stream /b/1", "m0 stream /shared/1", "m0 stream /a/1"}));
}

TEST_F(ComposedBehaviourTest, AnyMemberKeepsAConnectionAlive) {
  // Both recorders start with keeps_alive false and the null slot adds no vote, so the answer is
  // no until one member says yes.
  EXPECT_FALSE(composed.keep_alive(ConnectionId{1}));
  last().keeps_alive = true;
  EXPECT_TRUE(composed.keep_alive(ConnectionId{1}));
}

}  // namespace
}  // namespace quibex::p2p::test
