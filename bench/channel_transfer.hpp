#pragma once
// Timing of bulk transfers over one connection on loopback, shared by the benchmarks that
// compare against it: raw TCP, Yamux over TCP, and the secure channel (Noise + Yamux).
// A transfer sends `total` bytes over one substream of a fresh connection, written by the
// dialer and read by the listener, timed from the first byte written until the last read;
// the connection is set up before the clock starts.

#include "p2p/core/keys.hpp"
#include "p2p/transport/noise/noise_handshake.hpp"
#include "p2p/transport/noise/noise_stream.hpp"
#include "p2p/transport/tcp_stream.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quibex::bench {

namespace asio = boost::asio;
namespace p2p = quibex::p2p;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// What the application hands to one write and one read: a chunk of a shared file.
inline constexpr std::size_t kIoSize = 256 * 1024;

inline double megabytes_per_second(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

struct StreamPair {
  std::unique_ptr<p2p::ByteStream> writer;
  std::unique_ptr<p2p::ByteStream> reader;
  // Whatever must outlive the streams (the Yamux sessions).
  std::function<void()> teardown = [] {};
};

inline awaitable<std::pair<std::unique_ptr<p2p::TcpStream>, std::unique_ptr<p2p::TcpStream>>> tcp_pair() {
  tcp::acceptor acceptor(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto [dialed, accepted] =
      co_await (p2p::tcp_connect(acceptor.local_endpoint()) && acceptor.async_accept(asio::use_awaitable));
  if (!dialed) throw std::runtime_error("connect failed: " + dialed.error().display());
  co_return std::pair(std::move(*dialed), std::make_unique<p2p::TcpStream>(std::move(accepted)));
}

inline awaitable<std::pair<std::unique_ptr<p2p::ByteStream>, std::unique_ptr<p2p::ByteStream>>> noise_pair(
    std::unique_ptr<p2p::ByteStream> dialer, std::unique_ptr<p2p::ByteStream> listener) {
  auto [initiated, responded] =
      co_await (p2p::noise_handshake(std::move(dialer), p2p::Keypair::generate_ed25519(),
                                     p2p::noise::Role::Initiator, std::nullopt) &&
                p2p::noise_handshake(std::move(listener), p2p::Keypair::generate_ed25519(),
                                     p2p::noise::Role::Responder, std::nullopt));
  if (!initiated) throw std::runtime_error("handshake failed: " + initiated.error());
  if (!responded) throw std::runtime_error("handshake failed: " + responded.error());
  co_return std::pair(std::move(initiated->stream), std::move(responded->stream));
}

inline awaitable<StreamPair> yamux_pair(std::unique_ptr<p2p::ByteStream> dialer,
                                       std::unique_ptr<p2p::ByteStream> listener) {
  const auto executor = co_await asio::this_coro::executor;
  auto client = std::make_shared<p2p::yamux::Session>(std::move(dialer), p2p::yamux::Role::Client, executor);
  auto server = std::make_shared<p2p::yamux::Session>(std::move(listener), p2p::yamux::Role::Server, executor);
  auto opened = co_await client->open_stream();
  if (!opened) throw std::runtime_error("open_stream failed: " + opened.error().display());
  StreamPair pair;
  pair.writer = std::move(*opened);
  // The remote learns of a stream from its first frame; a zero-length write sends none, so
  // the SYN that open_stream() queued is what the listener accepts.
  pair.reader = co_await server->accept_stream();
  if (!pair.reader) throw std::runtime_error("accept_stream failed");
  pair.teardown = [client, server] {
    client->close();
    server->close();
  };
  co_return pair;
}

enum class Stack { Tcp, Yamux, NoiseYamux };

inline awaitable<StreamPair> connect(Stack stack) {
  auto [dialer, listener] = co_await tcp_pair();
  if (stack == Stack::Tcp) co_return StreamPair{std::move(dialer), std::move(listener)};
  if (stack == Stack::Yamux) co_return co_await yamux_pair(std::move(dialer), std::move(listener));
  auto [secure_dialer, secure_listener] = co_await noise_pair(std::move(dialer), std::move(listener));
  co_return co_await yamux_pair(std::move(secure_dialer), std::move(secure_listener));
}

inline awaitable<Clock::time_point> write_everything(p2p::ByteStream& stream, std::size_t total) {
  std::vector<std::uint8_t> block(kIoSize);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const auto started = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(block.size(), total - sent);
    co_await stream.write_all(std::span<const std::uint8_t>(block.data(), n));
    sent += n;
  }
  co_await stream.close_write();
  co_return started;
}

inline awaitable<Clock::time_point> read_everything(p2p::ByteStream& stream, std::size_t total) {
  std::vector<std::uint8_t> block(kIoSize);
  std::size_t received = 0;
  auto finished = Clock::now();
  for (;;) {
    const std::size_t n = co_await stream.read_some(block);
    if (n == 0) break;
    received += n;
    if (received == total) finished = Clock::now();
  }
  if (received != total) {
    throw std::runtime_error("received " + std::to_string(received) + " of " + std::to_string(total) + " bytes");
  }
  co_return finished;
}

inline awaitable<Clock::duration> transfer(Stack stack, std::size_t total) {
  auto pair = co_await connect(stack);
  auto [started, finished] = co_await (write_everything(*pair.writer, total) && read_everything(*pair.reader, total));
  pair.writer.reset();
  pair.reader.reset();
  pair.teardown();
  co_return finished - started;
}

}  // namespace quibex::bench
