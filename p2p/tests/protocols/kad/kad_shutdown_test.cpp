// A Kademlia node dropped while one of its queries waits for a peer: the query ends with the
// node, not at its deadline.
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/tests/core/bare_run_time.hpp"
#include "p2p/tests/protocols/identify/scripted_behaviour.hpp"
#include "p2p/tests/protocols/kad/kad_node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers requests of the kinds in `answered` with an empty message of the same kind; takes any
// other and holds it unanswered until the asker goes.
asio::awaitable<void> answer_only(std::set<kad::MessageType> answered, std::atomic<int>* held, InboundStream inbound) {
  try {
    auto request = co_await kad::read_message(*inbound.stream, 1 << 20);
    if (answered.count(request.type) > 0) {
      kad::Message reply;
      reply.type = request.type;
      reply.key = request.key;
      co_await kad::write_message(*inbound.stream, reply);
      co_await inbound.stream->close_write();
      co_return;
    }
    ++*held;
    co_await read_to_end(*inbound.stream);
  } catch (const std::exception&) {
    // The asker reset the stream as it went.
  }
}

asio::awaitable<void> start_query(KadNode& asker, ScriptedNode& peer, std::function<void(kad::Behaviour&)> query) {
  const auto address = co_await peer.listen();
  co_await add_address(asker, peer.peer_id(), address);
  co_await on_kad(asker, [&](kad::Behaviour& kad) {
    query(kad);
    return true;
  });
}

struct WaitingQuery {
  const char* name;
  std::set<kad::MessageType> answered;
  std::function<void(kad::Behaviour&)> start;
};

TEST(KadShutdown, AQueryWaitingForAPeerEndsWithItsNode) {
  const auto key = kad::Key::from_text("waiting");
  const std::vector<WaitingQuery> cases = {
      // The lookup itself waits for the answer to its FIND_VALUE.
      {"lookup", {}, [key](kad::Behaviour& kad) { (void)kad.get_record(key); }},
      // The lookup is done; the PUT_VALUE sent to the closest peers waits for its echo.
      {"store", {kad::MessageType::FindNode},
       [key](kad::Behaviour& kad) { (void)kad.put_record(kad::Record{key, {1, 2, 3}, {}, {}}, kad::Quorum::one()); }},
  };
  for (const auto& waiting : cases) {
    SCOPED_TRACE(waiting.name);
    BareRunTime bare(2);
    // No time limit of the query or its requests falls within the bound below.
    auto config = fast_kad_config();
    config.query_timeout = 2min;
    config.request_timeout = 2min;
    auto asker = kad_node(bare.executor(), config);
    std::atomic<int> held{0};
    auto handler = [answered = waiting.answered, &held](InboundStream inbound) {
      return answer_only(answered, &held, std::move(inbound));
    };
    auto peer = std::make_unique<ScriptedNode>(
        bare.executor(), fast_swarm_config(),
        std::make_unique<ScriptedBehaviour>(std::vector<std::string>{kad::kProtocol}, handler));
    bare.start();
    auto started = bare.spawn(start_query(*asker, *peer, waiting.start));
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    started.get();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (held.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(held.load(), 1) << "the request did not arrive";

    asker.reset();
    peer.reset();
    EXPECT_TRUE(bare.wait_idle(5'000ms)) << "the query outlived its node";
  }
}

}  // namespace
}  // namespace quibex::p2p::test
