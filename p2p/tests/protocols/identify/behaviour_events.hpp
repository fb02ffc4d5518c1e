#pragma once
// Dialling from a TestNode, and waiting for and collecting one kind of a behaviour's events on
// it. For behaviours whose Event is a variant, E names one of its alternatives; otherwise E is
// the Event itself.

#include "p2p/tests/swarm/test_node.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <type_traits>
#include <variant>
#include <vector>

namespace quibex::p2p::test {

// TestNode::run and run_task resume their caller on the node's strand, where destroying that
// node would wait for the strand it holds. These return to the caller's own executor first.
template <class B, class Step>
auto on_node(TestNode<B>& node, Step step) -> boost::asio::awaitable<decltype(step(std::declval<Swarm<B>&>()))> {
  auto result = co_await node.run(std::move(step));
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return result;
}

template <class B, class Step>
auto task_on_node(TestNode<B>& node, Step step) -> decltype(step(std::declval<Swarm<B>&>())) {
  auto result = co_await node.run_task(std::move(step));
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return result;
}

// Starts a dial from `node`: its connection's id, or why the swarm refused it at once.
template <class B>
boost::asio::awaitable<Result<ConnectionId, DialError>> start_dial(TestNode<B>& node, DialOpts opts) {
  auto started = co_await on_node(node, [&](Swarm<B>& swarm) { return swarm.dial(opts); });
  co_return started;
}

// Starts a dial from `node`; the test fails if the swarm refuses it at once.
template <class B>
boost::asio::awaitable<void> dial(TestNode<B>& node, DialOpts opts) {
  auto started = co_await start_dial(node, std::move(opts));
  EXPECT_TRUE(started.has_value()) << started.error().debug();
}

template <class E, class Event>
const E* behaviour_event_as(const Event& event) {
  if constexpr (std::is_same_v<E, Event>) {
    return &event;
  } else {
    return std::get_if<E>(&event);
  }
}

template <class E, class B, class Accept>
boost::asio::awaitable<E> wait_event(TestNode<B>& node, Accept accept,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Wrapped = BehaviourEvent<typename B::Event>;
  // Named rather than built inside the co_await: GCC 12 destroys such temporaries twice.
  auto matches = [accept](const Wrapped& wrapped) {
    const E* event = behaviour_event_as<E>(wrapped.event);
    return event != nullptr && accept(*event);
  };
  auto found = co_await node.template wait_for<Wrapped>(matches, limit);
  co_return *behaviour_event_as<E>(found.event);
}

template <class E, class B>
boost::asio::awaitable<E> wait_event(TestNode<B>& node, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto any = [](const E&) { return true; };
  auto found = co_await wait_event<E>(node, any, limit);
  co_return found;
}

// The first event of kind E about `peer`.
template <class E, class B>
boost::asio::awaitable<E> wait_event_from(TestNode<B>& node, PeerId peer,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto about_peer = [peer](const E& event) { return event.peer == peer; };
  auto found = co_await wait_event<E>(node, about_peer, limit);
  co_return found;
}

template <class E, class B>
std::vector<E> events_of(TestNode<B>& node) {
  using Wrapped = BehaviourEvent<typename B::Event>;
  std::vector<E> out;
  for (const auto& wrapped : node.template recorded<Wrapped>()) {
    if (const E* event = behaviour_event_as<E>(wrapped.event)) out.push_back(*event);
  }
  return out;
}

}  // namespace quibex::p2p::test
