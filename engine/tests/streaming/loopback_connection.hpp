#pragma once
// Both ends of one loopback TCP connection, driven by a context that the test runs by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

namespace quibex::engine::test {

struct LoopbackConnection {
  LoopbackConnection() {
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  // Runs handlers until `result` is set, for at most five seconds; whether it was set.
  template <class T>
  bool run_until(const std::optional<T>& result) {
    // A context that ran out of work stays stopped until restarted.
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!result && std::chrono::steady_clock::now() < deadline) context.run_one_for(std::chrono::milliseconds(10));
    return result.has_value();
  }

  boost::asio::io_context context;
  boost::asio::ip::tcp::socket client{context};
  boost::asio::ip::tcp::socket server{context};
};

}  // namespace quibex::engine::test
