// Which addresses a dial tries, how many at once, and what ends it.

// GCC 12 warns of a new/delete mismatch in inlined coroutine frames that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/tests/core/test_fixtures.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/swarm/echo_behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using DialingNode = TestNode<EchoBehaviour>;
using namespace std::chrono_literals;

// (Variadic rather than a braced list: GCC 12 cannot build an initializer list inside a
// coroutine.)
template <class... Addresses>
DialOpts to_peer_at(const PeerId& peer, const Addresses&... addresses) {
  // The fold pushes the addresses in argument order. The tests below count on that order, both for
  // which address a one-at-a-time dial tries first and for how a failure lists its attempts.
  auto opts = DialOpts::to_peer(peer);
  (opts.addresses.push_back(addresses), ...);
  return opts;
}

// Takes the whole list at once, for callers whose number of addresses is only known at run time,
// such as the listeners of SilentListeners.
DialOpts to_peer_at_all(const PeerId& peer, std::vector<Multiaddr> addresses) {
  auto opts = DialOpts::to_peer(peer);
  opts.addresses = std::move(addresses);
  return opts;
}

// The exception is the pair: this peer at this address. The same peer elsewhere, or another peer
// at the same address, is still refused, as the table in the first test shows.
DialPolicy relayed_only_but(const PeerId& peer, const Multiaddr& address) {
  DialPolicy policy;
  policy.relayed_only = true;
  policy.direct_exceptions.emplace_back(peer, address);
  return policy;
}

// Plain TCP listeners that take every connection and hold it without a word, noting when each
// came: a dial there waits for its upgrade time limit.
class SilentListeners {
 public:
  SilentListeners(asio::any_io_executor executor, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // Port 0 lets the system pick a free port, which the next line reads back from the bound
      // acceptor to build the address a dial can use.
      auto& acceptor = acceptors_.emplace_back(executor, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      addresses_.push_back(addr("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port())));
    }
    for (auto& acceptor : acceptors_) accept_next(acceptor);
  }
  ~SilentListeners() {
    for (auto& acceptor : acceptors_) acceptor.close();
  }

  const std::vector<Multiaddr>& addresses() const { return addresses_; }

  // Returns a copy made under the lock, so the caller can sort it while accept handlers may still
  // be appending.
  std::vector<std::chrono::steady_clock::time_point> accepted_at() {
    std::lock_guard lock(mutex_);
    return accepted_at_;
  }

 private:
  void accept_next(asio::ip::tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code error, asio::ip::tcp::socket socket) {
      // Closing an acceptor completes its pending accept with an error. Returning here, before any
      // member is touched, also ends the chain of accepts.
      if (error) return;
      std::lock_guard lock(mutex_);
      accepted_at_.push_back(std::chrono::steady_clock::now());
      // The socket has to be kept: destroying it would close the connection, and the dial would
      // fail at once instead of running into its upgrade time limit.
      held_.push_back(std::move(socket));
      // Runs with the mutex still held. That cannot lock up, because async_accept never calls its
      // handler from within the call itself.
      accept_next(acceptor);
    });
  }

  // A deque, because the accept handlers hold references to its elements and appending to a deque
  // leaves those valid, and because it never has to move an acceptor to grow.
  std::deque<asio::ip::tcp::acceptor> acceptors_;
  std::vector<Multiaddr> addresses_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_at_;
  std::vector<asio::ip::tcp::socket> held_;
};

TEST(DialPolicy, RelayedOnlyLetsThroughCircuitsAndTheListedPeersAtTheirOwnAddresses) {
  const auto seed = random_peer();
  const auto other = random_peer();
  const auto seed_address = addr("/ip4/10.0.0.1/tcp/4001").with(Component::p2p(seed));
  // The seed's full address with the circuit marker after it. A circuit passes the policy whoever
  // lies behind it, so the last two cases are allowed although they concern another peer.
  const auto circuit = seed_address.with(Component::p2p_circuit());
  const DialPolicy open;
  const auto relayed_only = relayed_only_but(seed, seed_address);

  struct Case {
    const char* what;
    // The peer named by the dial itself. With nullopt only a /p2p part of the address can name
    // one, and the policy has to read it from there.
    std::optional<PeerId> peer;
    Multiaddr address;
    bool allowed;  // by relayed_only; the open policy allows all
  };
  const std::vector<Case> cases = {
      {"another peer directly", other, addr("/ip4/10.0.0.2/tcp/1"), false},
      {"another peer named in the address", std::nullopt, addr("/ip4/10.0.0.2/tcp/1").with(Component::p2p(other)),
       false},
      {"an address that names nobody", std::nullopt, addr("/ip4/10.0.0.1/tcp/4001"), false},
      {"another peer at the seed's address", other, addr("/ip4/10.0.0.1/tcp/4001"), false},
      {"the seed at another address", seed, addr("/ip4/127.0.0.1/tcp/4001"), false},
      {"the seed at its own address", std::nullopt, seed_address, true},
      {"the seed, named by the dial, at its address", seed, addr("/ip4/10.0.0.1/tcp/4001"), true},
      {"a peer through the seed's relay", std::nullopt, circuit.with(Component::p2p(other)), true},
      {"a relay listen address", other, circuit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A default policy lets all nine cases through, so each refusal below comes from relayed_only
    // and not from the address itself.
    EXPECT_TRUE(open.allows(c.peer, c.address));
    EXPECT_EQ(relayed_only.allows(c.peer, c.address), c.allowed);
  }
}

TEST(DialPolicy, NoDialOfTheSwarmGetsPastIt) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    DialingNode seed(pool), stranger(pool);
    const auto seed_address = co_await seed.listen_with_peer_id();
    const auto stranger_address = co_await stranger.listen();
    auto config = fast_swarm_config();
    config.dial_policy = relayed_only_but(seed.peer_id(), seed_address);
    DialingNode node(pool, config);

    std::vector<DialOpts> direct;
    // The same stranger in three forms: named in the address, named by the options, and not named
    // at all. None may slip through for lack of a peer to check.
    direct.push_back(DialOpts::to_address(stranger_address.with(Component::p2p(stranger.peer_id()))));
    direct.push_back(to_peer_at(stranger.peer_id(), stranger_address));
    direct.push_back(DialOpts::to_address(stranger_address));
    for (const auto& opts : direct) {
      auto refused = co_await start_dial(node, opts);
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_EQ(refused.error().kind, DialError::Kind::Denied) << refused.error().debug();
    }
    // A behaviour's dial takes the same way.
    co_await on_node(node, [&](Swarm<EchoBehaviour>& swarm) {
      // This dial hands no result back to the test. That it was refused shows only in the counts
      // at the end: one Dialing event in all, and no incoming connection at the stranger.
      swarm.core().apply(DialAction{to_peer_at(stranger.peer_id(), stranger_address)});
      return true;
    });
    // The seed is still dialled directly, and only the dial of it started.
    co_await dial(node, to_peer_at(seed.peer_id(), stranger_address, seed_address));
    // The dial listed the stranger's address first, under the seed's id. The policy drops single
    // addresses rather than the whole dial, so the seed's own address remains and connects.
    auto established = co_await node.wait_for<ConnectionEstablished>();
    EXPECT_EQ(established.peer, seed.peer_id());
    EXPECT_EQ(established.endpoint.remote_address, seed_address);
    EXPECT_EQ(node.recorded<Dialing>().size(), 1u);
    EXPECT_TRUE(stranger.recorded<IncomingConnection>().empty());
  });
}

TEST(DialAddresses, ThisNodesOwnAddressesAreLeftOut) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    DialingNode node(pool), peer(pool);
    const auto own = co_await node.listen();
    const auto peer_address = co_await peer.listen();
    // The node does not listen on this address; it counts as its own only because it is added as
    // an external address below.
    const auto announced = addr("/ip4/127.0.0.1/tcp/9").with(Component::p2p(node.peer_id()));
    co_await on_node(node, [&](Swarm<EchoBehaviour>& swarm) {
      swarm.add_external_address(announced);
      return true;
    });

    // Nothing left to dial: refused before any socket opens.
    std::vector<Multiaddr> only_own_lists;
    only_own_lists.push_back(own);
    // An own address stays an own address even when its /p2p part claims that the wanted peer is
    // there.
    only_own_lists.push_back(own.with(Component::p2p(peer.peer_id())));
    only_own_lists.push_back(location_of(announced));
    for (const auto& only_own : only_own_lists) {
      auto refused = co_await start_dial(node, to_peer_at(peer.peer_id(), only_own));
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_EQ(refused.error().kind, DialError::Kind::NoAddresses) << only_own.to_string();
    }
    // With one own and one foreign address only the own one is dropped, and the dial goes ahead
    // with the other.
    co_await dial(node, to_peer_at(peer.peer_id(), own, peer_address));
    auto established = co_await node.wait_for<ConnectionEstablished>();
    EXPECT_EQ(established.endpoint.remote_address, peer_address);
    EXPECT_TRUE(node.recorded<IncomingConnection>().empty());
  });
}

TEST(DialAddresses, AnotherPeerAtOneAddressDoesNotEndTheDial) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // One address at a time, so the wrong peer always answers first.
    auto one_at_a_time = fast_swarm_config();
    // With a factor of 1 the second address is tried only after the first attempt has ended, which
    // fixes the order of events: first the handshake with the wrong peer, then the one with the
    // wanted peer.
    one_at_a_time.dial_concurrency_factor = 1;
    DialingNode node(pool, one_at_a_time), wanted(pool), other(pool), third(pool);
    const auto wanted_address = co_await wanted.listen();
    const auto other_address = co_await other.listen();
    const auto third_address = co_await third.listen();

    co_await dial(node, to_peer_at(wanted.peer_id(), other_address, wanted_address));
    auto established = co_await node.wait_for<ConnectionEstablished>();
    EXPECT_EQ(established.peer, wanted.peer_id());
    EXPECT_EQ(established.endpoint.remote_address, wanted_address);
    // The wrong peer at the first address costs one attempt, not the dial: no failure is reported
    // once another address has succeeded.
    EXPECT_TRUE(node.recorded<OutgoingConnectionError>().empty());

    // When every address proves another peer, the failure says so for each.
    const auto absent = random_peer();
    co_await dial(node, to_peer_at(absent, other_address, third_address));
    auto failure = co_await node.wait_for<OutgoingConnectionError>();
    EXPECT_EQ(failure.peer, absent);
    CO_ASSERT_TRUE(failure.error.attempts.size() == 2u);
    std::vector<std::pair<Multiaddr, PeerId>> expected;
    expected.emplace_back(other_address, other.peer_id());
    expected.emplace_back(third_address, third.peer_id());
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(failure.error.attempts[i].first, expected[i].first);
      // Each attempt names the peer that really answered at its address, so the two texts differ
      // although the dial wanted the same absent peer at both.
      EXPECT_NE(failure.error.attempts[i].second.display().find("Unexpected peer ID " + expected[i].second.to_string()),
                std::string::npos)
          << failure.error.display();
    }
  });
}

TEST(DialAddresses, AtMostEightAddressesOfOneDialAreTriedAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    SilentListeners silent(pool, 10);
    auto config = fast_swarm_config();
    // The listeners never answer, so this limit is what ends each attempt. It is also the
    // yardstick for the two time checks at the end.
    config.upgrade_timeout = 300ms;
    DialingNode node(pool, config);
    // Taken before the dial starts. A later start would shorten the measured times, and the ninth
    // connection could then seem to come before the limit.
    const auto started_at = std::chrono::steady_clock::now();
    co_await dial(node, to_peer_at_all(random_peer(), silent.addresses()));

    auto failure = co_await node.wait_for<OutgoingConnectionError>();
    CO_ASSERT_TRUE(failure.error.attempts.size() == 10u);
    // The attempts are listed in the order of the dial's addresses, not in the order in which they
    // ended.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(failure.error.attempts[i].first, silent.addresses()[i]);
    auto accepted = silent.accepted_at();
    CO_ASSERT_TRUE(accepted.size() == 10u);
    std::sort(accepted.begin(), accepted.end());
    // Eight at once; the last two only once earlier attempts had run out of time.
    EXPECT_LT(accepted[7] - started_at, config.upgrade_timeout);
    // Index 8 is the ninth connection. It needs a slot that one of the first eight gives up after
    // 300 ms, so it cannot come sooner than that after the start.
    EXPECT_GE(accepted[8] - started_at, config.upgrade_timeout);
  });
}

}  // namespace
}  // namespace quibex::p2p::test
