/*
 * Runs both sides of the exchange that agrees when to dial. The sides take strict turns on the one
 * stream, CONNECT out, CONNECT back, then SYNC, and each returns the remote's direct addresses
 * once its moment to dial has come.
 */
#include "p2p/protocols/dcutr/hole_punch.hpp"

#include "common/async/time.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/dcutr/dcutr_codec.hpp"

#include <algorithm>

namespace quibex::p2p::dcutr {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the order given. A CONNECT with nothing left ends the exchange before we send a SYNC or an
// answer for it.
std::vector<Multiaddr> direct_only(std::vector<Multiaddr> addresses) {
  addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                 [](const Multiaddr& address) { return address.is_relayed(); }), addresses.end());
  if (addresses.empty()) {
    throw_invalid_data("CONNECT without a direct address");
  }
  return addresses;
}

}  // namespace

asio::awaitable<Punch> initiate(ByteStream& stream, std::vector<Multiaddr> ours) {
  const auto sent_at = Clock::now();
  HolePunch connect{HolePunch::Type::Connect, std::move(ours)};
  co_await write_message(stream, std::move(connect));
  auto answer = co_await read_message(stream, HolePunch::Type::Connect);
  // The clock stops before SYNC goes out; a round trip of 80 ms then makes the wait below 40 ms.
  Punch punch{direct_only(std::move(answer.addresses)), Clock::now() - sent_at};
  HolePunch sync{HolePunch::Type::Sync, {}};
  co_await write_message(stream, std::move(sync));
  // The SYNC reaches the other side after about half a round trip, and it dials on arrival.
  co_await async::sleep_for(punch.rtt / 2);
  co_return punch;
}

asio::awaitable<Punch> respond(ByteStream& stream, std::vector<Multiaddr> ours) {
  auto connect = co_await read_message(stream, HolePunch::Type::Connect);
  Punch punch{direct_only(std::move(connect.addresses)), {}};
  HolePunch answer{HolePunch::Type::Connect, std::move(ours)};
  co_await write_message(stream, std::move(answer));
  co_await read_message(stream, HolePunch::Type::Sync);
  co_return punch;
}

}  // namespace quibex::p2p::dcutr
