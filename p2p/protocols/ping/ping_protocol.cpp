#include "p2p/protocols/ping/ping_protocol.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/sodium.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace quibex::p2p::ping {

namespace asio = boost::asio;

asio::awaitable<std::chrono::steady_clock::duration> send_ping(ByteStream& stream) {
  ensure_sodium();
  std::array<std::uint8_t, kPayloadSize> payload{};
  randombytes_buf(payload.data(), payload.size());
  std::array<std::uint8_t, kPayloadSize> echo{};

  const auto started = std::chrono::steady_clock::now();
  co_await stream.write_all(payload);
  co_await read_exact(stream, echo);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (echo != payload) throw_invalid_data("ping payload mismatch");
  co_return elapsed;
}

asio::awaitable<void> serve_pings(ByteStream& stream) {
  std::array<std::uint8_t, kPayloadSize> payload{};
  for (;;) {
    const std::size_t first = co_await stream.read_some(payload);
    if (first == 0) break;
    co_await read_exact(stream, std::span<std::uint8_t>(payload).subspan(first));
    // The next ping is read only once this echo is queued, and a peer that does not read the
    // echoes holds this loop at its stream's send queue limit. Between echoes the loop gives
    // its thread up, as a peer that sends pings back to back would otherwise keep it.
    co_await stream.write_all(payload);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_await stream.close_write();
}

}  // namespace quibex::p2p::ping
