// A coroutine that started a dial hears how it ended, from the swarm events of that dial only.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/swarm/dial_outcomes.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quibex::p2p {
namespace {

namespace asio = boost::asio;
using test::addr;
using test::run_async;
using test::FakeSwarmContext;

const Multiaddr kAddress = addr("/ip4/10.0.0.1/tcp/4001");

TEST(DialOutcomes, EachDialHearsOnlyTheEventOfItsOwnConnection) {
  run_async([&]() -> asio::awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::post(strand, asio::use_awaitable);
    FakeSwarmContext context(strand);
    DialOutcomes outcomes;
    auto first = outcomes.dial(context, DialOpts::to_address(kAddress));
    auto second = outcomes.dial(context, DialOpts::to_address(kAddress));
    // Both dials started before anyone waited.
    CO_ASSERT_TRUE(context.dials.size() == 2u);
    const ConnectionId first_id{100};
    const ConnectionId second_id{101};
    const PeerId peer = test::random_peer();

    outcomes.on_swarm_event(ConnectionEstablished{peer, ConnectionId{55}, ConnectedPoint{Endpoint::Dialer, kAddress, {}}});
    outcomes.on_swarm_event(OutgoingConnectionError{second_id, peer, DialError{DialError::Kind::WrongPeerId}});
    outcomes.on_swarm_event(ConnectionEstablished{peer, first_id, ConnectedPoint{Endpoint::Dialer, kAddress, {}}});
    // A second report of a dial that has ended changes nothing.
    outcomes.on_swarm_event(OutgoingConnectionError{first_id, peer, DialError{DialError::Kind::Transport}});

    const auto connected = co_await std::move(first);
    CO_ASSERT_TRUE(connected.has_value());
    CO_ASSERT_TRUE(connected->has_value());
    EXPECT_EQ(connected->value().connection, first_id);
    EXPECT_EQ(connected->value().address, kAddress);
    const auto failed = co_await std::move(second);
    CO_ASSERT_TRUE(failed.has_value());
    CO_ASSERT_TRUE(!failed->has_value());
    EXPECT_EQ(failed->error().kind, DialError::Kind::WrongPeerId);
  });
}

TEST(DialOutcomes, ARefusedDialEndsAtOnceAndClearingEndsTheWaitWithoutAnOutcome) {
  run_async([&]() -> asio::awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::post(strand, asio::use_awaitable);
    FakeSwarmContext context(strand);
    DialOutcomes outcomes;

    context.refuse_dials = true;
    const auto refused = co_await outcomes.dial(context, DialOpts::to_address(kAddress));
    CO_ASSERT_TRUE(refused.has_value() && !refused->has_value());
    EXPECT_EQ(refused->error().kind, DialError::Kind::NoAddresses);

    context.refuse_dials = false;
    auto waiting = outcomes.dial(context, DialOpts::to_address(kAddress));
    outcomes.clear();
    const auto abandoned = co_await std::move(waiting);
    EXPECT_FALSE(abandoned.has_value());
  });
}

}  // namespace
}  // namespace quibex::p2p
