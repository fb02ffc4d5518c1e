#include "p2p/transport/tcp_transport.hpp"

#include "common/async/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <set>
#include <variant>

namespace quibex::p2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

const void* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

struct Sides {
  asio::any_io_executor dialed;
  asio::any_io_executor accepted;
};

awaitable<Sides> connect_once(TcpTransport& transport, Listener& listener, Multiaddr address) {
  auto [dialed, event] = co_await (transport.dial(std::move(address)) && listener.next());
  auto* incoming = std::get_if<ListenerIncoming>(&event);
  if (!dialed || incoming == nullptr) throw std::runtime_error("no connection");
  co_return Sides{dialed->executor, incoming->connection.executor};
}

// Each connection's work stays on the context of its socket, a single-threaded one dealt out
// in turn, so that a busy connection neither waits for nor holds up the others.
TEST(TcpTransport, ConnectionsGetSingleThreadedContextsOfTheirOwn) {
  async::Runtime rt(4);
  TcpTransport transport(rt.executor());
  auto listener = transport.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.has_value());
  const auto announced = rt.block_on((*listener)->next());
  ASSERT_TRUE(std::holds_alternative<ListenerNewAddress>(announced));
  const auto address = std::get<ListenerNewAddress>(announced).address;

  // Nothing else deals out contexts meanwhile: the four sockets get the four in turn.
  std::set<const void*> contexts;
  for (int i = 0; i < 2; ++i) {
    const auto sides = rt.block_on(connect_once(transport, **listener, address));
    ASSERT_TRUE(sides.dialed && sides.accepted);
    contexts.insert(context_of(sides.dialed));
    contexts.insert(context_of(sides.accepted));
  }
  (*listener)->close();
  EXPECT_EQ(contexts.size(), 4u);
  EXPECT_FALSE(contexts.contains(context_of(rt.executor())));
}

// A listener asked for port 0 tells which port the system gave it: the one it announces.
TEST(TcpTransport, AListenerForPortZeroTellsThePortItTook) {
  async::Runtime rt(1);
  TcpTransport transport(rt.executor());
  auto listener = transport.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.has_value());
  const auto port = (*listener)->local_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  const auto announced = rt.block_on((*listener)->next());
  ASSERT_TRUE(std::holds_alternative<ListenerNewAddress>(announced));
  EXPECT_EQ(std::get<ListenerNewAddress>(announced).address.tcp_port(), port);
  (*listener)->close();
}

}  // namespace
}  // namespace quibex::p2p
