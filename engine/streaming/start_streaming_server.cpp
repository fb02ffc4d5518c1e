#include "engine/streaming/start_streaming_server.hpp"

#include "common/async/spawn.hpp"
#include "common/async/task_slots.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "engine/log_targets.hpp"
#include "engine/streaming/quoted_path.hpp"
#include "engine/streaming/serve_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace quibex::engine {

namespace {

using boost::asio::ip::tcp;

// Failures that concern one connection or a passing shortage, not the listener itself.
bool accept_can_go_on(const boost::system::error_code& error) {
  return error == boost::asio::error::connection_aborted || error == boost::asio::error::no_descriptors ||
         error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Connections served at once; one more is closed as soon as it is accepted. Each holds at most
// a few chunks and one or two fetches, so this bounds what clients can make the server hold.
constexpr std::size_t kConnectionsAtOnce = 64;

// The slot, a parameter, lives in the task until the connection ends.
boost::asio::awaitable<void> serve_in_slot(tcp::socket socket, std::shared_ptr<const StreamingState> state,
                                           std::uint16_t port, [[maybe_unused]] async::TaskSlots::Slot slot) {
  co_await serve_connection(std::move(socket), std::move(state), port);
}

boost::asio::awaitable<void> streaming_server_task(tcp::acceptor acceptor, std::shared_ptr<const StreamingState> state,
                                                   std::uint16_t port) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto connections = async::TaskSlots::create(kConnectionsAtOnce);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      if (accept_can_go_on(error)) {
        // Descriptors run short: give connections a moment to close instead of spinning.
        if (error != boost::asio::error::connection_aborted) co_await async::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      log::get(log_target::kStreaming)->error("[streaming] server error: {}", error.message());
      co_return;
    }
    auto slot = connections->try_take();
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    async::spawn_detached(executor, serve_in_slot(std::move(socket), state, port, std::move(*slot)),
                          "streaming connection");
  }
}

}  // namespace

boost::asio::awaitable<EngineResult<std::uint16_t>> start_streaming_server(std::shared_ptr<const StreamingState> state,
                                                                           std::uint16_t port) {
  const auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) co_return engine_error(error.message());
  const auto bound = acceptor.local_endpoint(error);
  if (error) co_return engine_error(error.message());

  const auto bound_port = bound.port();
  log::get(log_target::kStreaming)
      ->info("[streaming] server started on http://127.0.0.1:{}, data_dir={}", bound_port,
             quoted_path(state->data_dir));
  async::spawn_detached(executor, streaming_server_task(std::move(acceptor), std::move(state), bound_port),
                        "streaming server");
  co_return bound_port;
}

}  // namespace quibex::engine
