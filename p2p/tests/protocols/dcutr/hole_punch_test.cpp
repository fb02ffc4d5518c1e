// Both halves of the exchange over an in-memory stream: the addresses cross, relayed ones are
// dropped, and the initiator waits half the measured round trip after its SYNC.

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/protocols/dcutr/dcutr_codec.hpp"
#include "p2p/protocols/dcutr/hole_punch.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::dcutr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::addr;
using std::chrono::steady_clock;

Multiaddr relayed_address() { return addr("/ip4/5.5.5.5/tcp/1/p2p/" + test::random_peer().to_string() + "/p2p-circuit"); }

TEST(HolePunch, BothSidesLearnTheOthersDirectAddresses) {
  const std::vector<Multiaddr> initiator_addresses{addr("/ip4/1.1.1.1/tcp/4001"), relayed_address()};
  const std::vector<Multiaddr> responder_addresses{addr("/ip4/2.2.2.2/tcp/4001"), addr("/ip4/2.2.2.2/udp/4001/quic-v1")};
  test::run_async([&]() -> asio::awaitable<void> {
    auto pipe = make_memory_pipe();
    // Each side waits for messages from the other, so the two must run at the same time; awaiting
    // one before starting the other would never finish. The results come back in operand order,
    // initiator first.
    auto both = co_await (initiate(*pipe.first, initiator_addresses) && respond(*pipe.second, responder_addresses));
    const Punch& initiated = std::get<0>(both);
    const Punch& responded = std::get<1>(both);
    EXPECT_EQ(initiated.remote_addresses, responder_addresses);
    // Only the direct address arrives, though the initiator was given a relayed one too.
    EXPECT_EQ(responded.remote_addresses, std::vector<Multiaddr>{addr("/ip4/1.1.1.1/tcp/4001")});
    EXPECT_GT(initiated.rtt, steady_clock::duration::zero());
  });
}

// The responder played by hand, slow to answer, so that the round trip is long enough to see;
// returns the moment it began to answer.
asio::awaitable<steady_clock::time_point> slow_responder(ByteStream& stream, std::vector<Multiaddr>& heard) {
  auto connect = co_await read_message(stream, HolePunch::Type::Connect);
  heard = connect.addresses;
  // This pause falls between the initiator's CONNECT and its answer, so it counts towards the
  // round trip the initiator measures: at least 120ms, and so a wait of at least 60ms after the
  // SYNC.
  co_await async::sleep_for(120ms);
  const HolePunch answer{HolePunch::Type::Connect, {addr("/ip4/2.2.2.2/tcp/4001")}};
  // Taken before the write, so it cannot be later than the arrival of the answer or the SYNC that
  // follows. Taken afterwards, it could make the initiator's wait look shorter than it was.
  const auto answered = steady_clock::now();
  co_await write_message(stream, answer);
  co_await read_message(stream, HolePunch::Type::Sync);
  co_return answered;
}

asio::awaitable<steady_clock::time_point> initiate_and_time(ByteStream& stream, Punch& punch) {
  std::vector<Multiaddr> ours{addr("/ip4/1.1.1.1/tcp/4001")};
  punch = co_await initiate(stream, std::move(ours));
  // The initiate call returns only after its wait, so this moment marks the end of that wait.
  co_return steady_clock::now();
}

TEST(HolePunch, TheInitiatorWaitsHalfTheRoundTripAfterItsSync) {
  // These live outside the coroutine so that the checks can run once run_async has returned.
  Punch punch;
  std::vector<Multiaddr> heard;
  steady_clock::time_point answered;
  steady_clock::time_point initiator_done;
  test::run_async([&]() -> asio::awaitable<void> {
    auto pipe = make_memory_pipe();
    auto times = co_await (initiate_and_time(*pipe.first, punch) && slow_responder(*pipe.second, heard));
    initiator_done = std::get<0>(times);
    answered = std::get<1>(times);
  });
  EXPECT_EQ(heard, std::vector<Multiaddr>{addr("/ip4/1.1.1.1/tcp/4001")});
  EXPECT_EQ(punch.remote_addresses, std::vector<Multiaddr>{addr("/ip4/2.2.2.2/tcp/4001")});
  EXPECT_GE(punch.rtt, 120ms);
  // The SYNC went no earlier than the answer, and the initiator waited half the round trip after it.
  EXPECT_GE(initiator_done - answered, punch.rtt / 2);
  // The 500ms is slack for scheduling: with a round trip of 120ms, the accepted gap runs from 60ms
  // to just under 560ms.
  EXPECT_LT(initiator_done - answered, punch.rtt / 2 + 500ms);
}

// The remote's side played by hand: it sends `first` where CONNECT belongs.
asio::awaitable<std::optional<IoError>> refused_by(bool as_initiator, HolePunch first) {
  auto pipe = make_memory_pipe();
  const auto framed = frame_length_prefixed(encode_message(first));
  // The frame is already in the pipe when the side under test starts, so no second coroutine has
  // to play the remote.
  co_await pipe.second->write_all(framed);
  std::vector<Multiaddr> ours{addr("/ip4/1.1.1.1/tcp/4001")};
  try {
    if (as_initiator) {
      co_await initiate(*pipe.first, std::move(ours));
    } else {
      co_await respond(*pipe.first, std::move(ours));
    }
  } catch (const IoException& e) {
    co_return e.error();
  }
  // An empty result means the exchange was accepted, which the caller treats as a failure.
  co_return std::nullopt;
}

TEST(HolePunch, UnexpectedOrUselessMessagesEndTheExchange) {
  struct Case {
    const char* name;
    bool as_initiator;
    HolePunch first;
  };
  // Both roles must refuse a wrong type and a CONNECT that leaves nothing to dial. A list of
  // relayed addresses only counts as empty, since those are dropped.
  const Case cases[] = {
      {"initiator answered with SYNC", true, HolePunch{HolePunch::Type::Sync, {}}},
      {"initiator answered with relayed addresses only", true, HolePunch{HolePunch::Type::Connect, {relayed_address()}}},
      {"responder opened with SYNC", false, HolePunch{HolePunch::Type::Sync, {}}},
      {"responder sent no addresses", false, HolePunch{HolePunch::Type::Connect, {}}},
  };
  for (const auto& c : cases) {
    std::optional<IoError> error;
    test::run_async([&]() -> asio::awaitable<void> { error = co_await refused_by(c.as_initiator, c.first); });
    // Stops before the dereference below when the exchange was not refused, and names the case.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind, IoErrorKind::InvalidData) << c.name;
  }
}

}  // namespace
}  // namespace quibex::p2p::dcutr
