// Both ends of the gossip chunk exchange: a node's answer from its chunk folder, and the
// hand-over of answers to this node's fetches, together with the fetch that waits for them.
#include "engine/engine_api/gossip_chunk_answer.hpp"

#include "engine/engine_api/fetch_chunk_via_gossipsub.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/records/base64.hpp"
#include "engine/tests/dht/fake_network_loop.hpp"
#include "engine/tests/node/node_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using testing::FakeNetworkLoop;
using namespace std::chrono_literals;

// Stands for this node: the sender named in the published requests and the addressee of the
// answers handed over.
const std::string kFetcherPeer = "12D3KooWOwn";

// Ties an identifier to its content. An answer whose bytes do not give the requested identifier
// can thus be told from a good one.
std::string chunk_id_of(const std::vector<std::uint8_t>& bytes) { return hash::to_hex(hash::blake3(bytes)); }

TEST(GossipChunkAnswer, AnswersFromTheChunkFolderAndTouchesNoFileForAnythingButADigest) {
  // The process number keeps test processes that run at the same time out of each other's folders.
  const auto folder = std::filesystem::temp_directory_path() / ("quibex-gossip-" + std::to_string(::getpid()));
  const std::vector<std::uint8_t> chunk{1, 2, 3, 4};
  const auto id = chunk_id_of(chunk);
  test::write_file(folder / (id + ".bin"), chunk);
  // A file right beside the folder that a path in the identifier could reach.
  test::write_file(folder.parent_path() / (folder.filename().string() + "-secret.bin"), chunk);

  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected error is compared along with the flag: it has to be absent on success and present
  // on refusal.
  struct Case {
    std::string chunk;
    bool ok;
    std::optional<std::string> err;
  };
  // The path case would name the file beside the folder once ".bin" is added. It must get the same
  // "chunk not found" as an unknown digest, so the answer does not reveal that something is there.
  const std::vector<Case> cases{
      {id, true, std::nullopt},
      {upper, true, std::nullopt},
      {std::string(64, 'a'), false, "chunk not found"},
      {"../" + folder.filename().string() + "-secret", false, "chunk not found"},
      {"", false, "chunk not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    const auto answer = answer_chunk_request({"12D3KooWAsker", c.chunk}, folder);
    EXPECT_EQ(answer.to, "12D3KooWAsker");
    // The identifier comes back as it was asked for, capitals included, even though the file is
    // found under the lower-case name.
    EXPECT_EQ(answer.chunk, c.chunk);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.err, c.err);
    EXPECT_EQ(answer.data_b64, c.ok ? std::optional(base64_encode(chunk)) : std::nullopt);
  }

  // A chunk that cannot be read is answered with the system's reason.
  std::filesystem::create_directories(folder / (std::string(64, 'b') + ".bin"));
  // A directory has the name the chunk would have, so the path exists but cannot be read as a
  // file. This separates a failed read from a missing chunk.
  const auto unreadable = answer_chunk_request({"12D3KooWAsker", std::string(64, 'b')}, folder);
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.err && unreadable.err->starts_with("read failed: ")) << unreadable.err.value_or("");

  std::filesystem::remove_all(folder);
  // This file lies next to the folder, so removing the folder does not take it along.
  std::filesystem::remove(folder.parent_path() / (folder.filename().string() + "-secret.bin"));
}

// Fetches on a scripted network whose publishes succeed (or fail), with answers handed over by
// the test as the gossip consumer would.
class GossipFetchTest : public ::testing::Test {
 protected:
  // A fetch waits 30 s nominal, divided by `speedup`.
  void start(double speedup) {
    // The loop is made here and not with the fixture, so that each test chooses its own speed.
    // `fetch` dereferences the optional, so this has to be called first.
    loop_.emplace(runtime_, [this](DhtCommand&& command) { answer(std::move(command)); },
                  testing::fast_timings(speedup));
  }

  std::future<ChunkFetchResult> fetch(const std::string& chunk_id) {
    // The fetch runs on the runtime's own threads and its result arrives through the future. The
    // test thread stays free to hand over answers while the fetch waits.
    return boost::asio::co_spawn(runtime_.executor(),
                                 fetch_chunk_via_gossipsub(loop_->client(), waiters_, kFetcherPeer, chunk_id),
                                 boost::asio::use_future);
  }

  // Returns only when the hand-over has finished, so a count taken right afterwards already shows
  // its effect.
  void hand_over(const WireMsg::ChunkResp& response) { runtime_.block_on(hand_over_chunk(response, waiters_)); }

  // Counts under the same lock that guards the waiter map. An identifier without an entry counts
  // as zero.
  std::size_t waiting(const std::string& chunk_id) {
    return runtime_.block_on([this, chunk_id]() -> boost::asio::awaitable<std::size_t> {
      auto locked = co_await waiters_.lock();
      auto found = locked.senders().find(chunk_id);
      co_return found == locked.senders().end() ? 0 : found->second.size();
    }());
  }

  // Waits until `count` requests were published.
  bool requests_published(std::size_t count) {
    return test::wait_until([&] {
      std::lock_guard lock(mutex_);
      return requests_.size() >= count;
    });
  }

  // Returns a copy made under the mutex, because the network loop may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Atomic because the test thread sets it while the network side reads it.
  std::atomic<bool> fail_publish_ = false;

 private:
  // Publishing is the only command a gossip fetch may send. The request is noted before the reply
  // goes out, so a fetch that has learned of its publish is already on the list.
  void answer(DhtCommand&& command) {
    auto* publish = std::get_if<Publish>(&command);
    ASSERT_NE(publish, nullptr);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(publish->topic + " " + std::string(publish->data.begin(), publish->data.end()));
    }
    if (fail_publish_) {
      publish->reply.send(fail(EngineError("InsufficientPeers")));
    } else {
      publish->reply.send(EngineResult<void>{});
    }
  }

  async::Runtime runtime_{2};
  ChunkWaiters waiters_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last so that it is destroyed first: its callback uses the mutex and the request list,
  // and it runs on the runtime, all of which must outlive it.
  std::optional<FakeNetworkLoop> loop_;
};

WireMsg::ChunkResp good_answer(const std::string& chunk_id, const std::vector<std::uint8_t>& bytes) {
  return {kFetcherPeer, chunk_id, true, base64_encode(bytes), std::nullopt};
}

TEST_F(GossipFetchTest, EveryFetchOfAChunkGetsTheFirstGoodAnswerAndBadOnesEndNone) {
  // At real speed the limit is 30 s, so no fetch can time out while the bad answers are tried.
  start(1);
  const std::vector<std::uint8_t> chunk{9, 8, 7};
  const auto id = chunk_id_of(chunk);
  auto first = fetch(id);
  auto second = fetch(id);
  ASSERT_TRUE(requests_published(2));
  EXPECT_EQ(requests()[0], "quibex-chunk-req " + serialize_wire_msg(WireMsg{WireMsg::ChunkReq{kFetcherPeer, id}}));
  // Checked straight after the publishes, so a fetch must have registered its waiter before it
  // sends its request; otherwise a quick answer could find nobody waiting.
  ASSERT_EQ(waiting(id), 2u);

  // Refusals, answers without usable data and forged bytes leave both fetches waiting.
  const std::vector<WireMsg::ChunkResp> bad{
      {kFetcherPeer, id, false, std::nullopt, "chunk not found"},
      {kFetcherPeer, id, false, std::nullopt, std::nullopt},
      {kFetcherPeer, id, true, std::nullopt, std::nullopt},
      {kFetcherPeer, id, true, "not base64!", std::nullopt},
      good_answer(id, {1, 2, 3}),
  };
  for (const auto& response : bad) hand_over(response);
  EXPECT_EQ(waiting(id), 2u);
  // Waiting zero seconds only polls: the future must not be ready yet, since a bad answer may
  // neither complete nor fail a fetch.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // One answer serves both fetches and clears the identifier's waiters, although each fetch had
  // published a request of its own.
  hand_over(good_answer(id, chunk));
  EXPECT_EQ(first.get().value(), chunk);
  EXPECT_EQ(second.get().value(), chunk);
  EXPECT_EQ(waiting(id), 0u);
  // A second answer finds no one and changes nothing.
  hand_over(good_answer(id, chunk));
  EXPECT_EQ(waiting(id), 0u);
}

TEST_F(GossipFetchTest, AFetchThatGivesUpLeavesNoWaiterBehind) {
  // Shortens the 30 s limit to 30 ms. The error text below still states the nominal time.
  start(1000);
  const std::vector<std::uint8_t> chunk{5};
  const auto id = chunk_id_of(chunk);
  auto timed_out = fetch(id).get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "chunk fetch timeout (30s)");
  EXPECT_EQ(waiting(id), 0u);

  fail_publish_ = true;
  const auto start = std::chrono::steady_clock::now();
  auto unpublished = fetch(id).get();
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().message(), "InsufficientPeers");
  // The bound lies below the 30 ms limit, so the failure must come from the refused publish and
  // not from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(waiting(id), 0u);
}

TEST_F(GossipFetchTest, AFetchThatGivesUpTakesOnlyItsOwnWaiterAway) {
  // Leaves the first fetch 3 s to wait, long enough for the second to fail and the answer to
  // arrive.
  start(10);
  const std::vector<std::uint8_t> chunk{4, 4};
  const auto id = chunk_id_of(chunk);
  auto waiting_fetch = fetch(id);
  ASSERT_TRUE(requests_published(1));

  fail_publish_ = true;
  ASSERT_FALSE(fetch(id).get());
  // Both fetches registered under the same identifier, so clearing the whole entry on failure
  // would have taken the first fetch's waiter too and left its answer undelivered.
  EXPECT_EQ(waiting(id), 1u);

  hand_over(good_answer(id, chunk));
  EXPECT_EQ(waiting_fetch.get().value(), chunk);
}

}  // namespace
}  // namespace quibex::engine
