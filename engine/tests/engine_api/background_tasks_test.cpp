// The gossip consumer and the statistics task, fed through a real gossip channel and publishing
// through a scripted network loop, with an engine state of their own.
#include "engine/engine_api/pubsub_consumer_task.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/stats_publisher_task.hpp"
#include "engine/engine_api/storage_folders.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/records/base64.hpp"
#include "engine/records/network_event.hpp"
#include "engine/records/node_stats.hpp"
#include "engine/records/wire_msg.hpp"
#include "engine/tests/dht/fake_network_loop.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "engine/tests/node/wait_until.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using testing::FakeNetworkLoop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kConsumerPeer = "12D3KooWOwn";

std::string payload_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs the two background tasks against real folders and a hand-filled engine state. Messages
// enter through `deliver`, the task under test handles them on the fixture's runtime, and whatever
// it publishes reaches `answer`, which records it for `published`. The tasks run detached, so
// tests wait for their visible effects instead of for their end.
class BackgroundTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::temp_directory_path() / ("quibex-tasks-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(create_storage_folders(data_dir_));
    // The tasks read this state under the same lock. It is filled in directly, because no engine
    // is started here.
    std::lock_guard lock(engine_->lock);
    engine_->state.started = true;
    engine_->state.data_dir = data_dir_;
    engine_->state.peer_id = kConsumerPeer;
    engine_->state.storage_quota_bytes = 5'000'000;
    // Copies of `ChunkWaiters` share one map, so a sender that a test adds through `waiters_` is
    // also found through the engine state.
    engine_->state.waiters = waiters_;
  }
  void TearDown() override {
    // The sender goes first, so nothing more can be delivered once the folders are being removed.
    gossip_.reset();
    fs::remove_all(data_dir_);
  }

  // Must run before `deliver`, because `gossip_` is empty until then. The receiver moves into the
  // task, leaving the test only the sending end.
  void start_consumer() {
    auto [sender, receiver] = async::make_channel<PubsubMessage>(kGossipChannelCapacity);
    gossip_.emplace(std::move(sender));
    async::spawn_detached(runtime_.executor(),
                          pubsub_consumer_task(kConsumerPeer, data_dir_ / "chunks", std::move(receiver), engine_,
                                               loop_.client()),
                          "consumer under test");
  }

  // Waits for room in the channel, as the node's loop would.
  void deliver(const std::string& topic, const std::string& payload) {
    block_on(gossip_->async_send(PubsubMessage{topic, {payload.begin(), payload.end()}, std::nullopt},
                                 boost::asio::use_awaitable));
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void start_statistics() {
    async::spawn_detached(runtime_.executor(), stats_publisher_task(engine_, loop_.client()), "statistics under test");
  }

  // Returns a copy in order of arrival, taken under the mutex because `answer` may be adding
  // entries on a runtime thread.
  std::vector<std::string> published(const std::string& topic) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [t, payload] : published_) {
      if (t == topic) found.push_back(payload);
    }
    return found;
  }

  // The file is named after the hash of its bytes, which is the identifier that a request for this
  // chunk must carry.
  std::string stored_chunk(const std::vector<std::uint8_t>& bytes) {
    const auto id = hash::to_hex(hash::blake3(bytes));
    test::write_file(data_dir_ / "chunks" / (id + ".bin"), bytes);
    return id;
  }

  // Publishes are answered at once unless held, which keeps them waiting for good.
  std::atomic<bool> hold_publishes_ = false;
  // The lookup finds no value for any name, so the engine sees no settings from outside the test.
  std::shared_ptr<Engine> engine_ =
      std::make_shared<Engine>([](const char*) -> std::optional<std::string> { return std::nullopt; });
  ChunkWaiters waiters_;
  fs::path data_dir_;

 private:
  void answer(DhtCommand&& command) {
    auto* publish = std::get_if<Publish>(&command);
    // On any other command this fatal check returns from `answer`, so the null pointer is never
    // followed.
    ASSERT_NE(publish, nullptr);
    {
      // Recorded before it is answered or held, so held publishes count as published too. The lock
      // ends with this block and is not kept while the reply is sent.
      std::lock_guard lock(mutex_);
      published_.emplace_back(publish->topic, payload_text(publish->data));
    }
    if (hold_publishes_) {
      loop_.hold(std::move(command));
    } else {
      publish->reply.send(EngineResult<void>{});
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> published_;
  async::Runtime runtime_{2};
  FakeNetworkLoop loop_{runtime_, [this](DhtCommand&& command) { answer(std::move(command)); },
                        testing::fast_timings(1000)};
  std::optional<async::Sender<PubsubMessage>> gossip_;
};

// `from` names the asking peer, and the answer carries the same name as its addressee.
std::string request(const std::string& from, const std::string& chunk) {
  return serialize_wire_msg(WireMsg{WireMsg::ChunkReq{from, chunk}});
}

std::string announcement(const SearchEntry& entry) {
  return serialize_network_event(NetworkEvent{NetworkEvent::FileShared{entry}});
}

TEST_F(BackgroundTasksTest, AnswersChunkRequestsOnlyAndIgnoresEveryOtherMessageOnThatTopic) {
  start_consumer();
  const std::vector<std::uint8_t> chunk{1, 2, 3};
  const auto id = stored_chunk(chunk);
  const WireMsg::ChunkResp wrong_form{"12D3KooWAsker", id, true, base64_encode(chunk), std::nullopt};

  // Three messages that must bring no answer: a response on the request topic, text that does not
  // parse, and a valid request on another topic. The two requests after them each bring one, the
  // second a refusal because that chunk is not stored.
  deliver("quibex-chunk-req", serialize_wire_msg(WireMsg{wrong_form}));
  deliver("quibex-chunk-req", "{not json");
  deliver("quibex-stats", request("12D3KooWAsker", id));
  deliver("quibex-chunk-req", request("12D3KooWAsker", id));
  deliver("quibex-chunk-req", request("12D3KooWOther", std::string(64, 'c')));

  ASSERT_TRUE(test::wait_until([&] { return published("quibex-chunk-resp").size() == 2; }));
  auto answers = published("quibex-chunk-resp");
  // Sorted so that the comparison does not depend on which answer was published first.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         serialize_wire_msg(WireMsg{wrong_form}),
                         serialize_wire_msg(WireMsg{WireMsg::ChunkResp{"12D3KooWOther", std::string(64, 'c'), false,
                                                                       std::nullopt, "chunk not found"}}),
                     }));
}

TEST_F(BackgroundTasksTest, AnnouncedFilesAreIndexedWithinTheirBounds) {
  start_consumer();
  std::string thirty_words;
  // Gives w100 to w129, ten words more than the index takes from one title.
  for (int i = 0; i < 30; ++i) thirty_words += "w" + std::to_string(100 + i) + " ";
  // The first four announcements must leave no index file: an identifier in capitals, a title of
  // 1,030 characters, an identifier that is a path, and an event without its fields.
  deliver("quibex-files", announcement({std::string(64, 'A'), "capital id", "video/mp4", 1}));
  deliver("quibex-files", announcement({std::string(64, 'a'), std::string(1025, 'x') + " long", "video/mp4", 1}));
  deliver("quibex-files", announcement({"../../etc", "path id", "video/mp4", 1}));
  deliver("quibex-files", "{\"FileShared\":{}}");
  deliver("quibex-files", announcement({std::string(64, 'b'), thirty_words, "audio/mpeg", 2}));
  deliver("quibex-files", announcement({std::string(64, 'c'), "Holiday clip", "video/mp4", 3}));

  // Messages are handled in order: once the last one is indexed, every one before it was seen.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(data_dir_ / "index" / "kw_holiday.json"); }));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "index")) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected;
  // Only the first twenty words count, w100 to w119. With the two words of "Holiday clip" that
  // makes 22 files.
  for (int i = 0; i < 20; ++i) expected.push_back("kw_w" + std::to_string(100 + i) + ".json");
  expected.insert(expected.end(), {"kw_clip.json", "kw_holiday.json"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

TEST_F(BackgroundTasksTest, AnswersForThisNodeCompleteItsFetchesEvenDuringAFloodOfRequests) {
  // Set before the consumer starts, so that no publish is answered and each one keeps its place
  // among the answers in flight.
  hold_publishes_ = true;
  start_consumer();
  const std::vector<std::uint8_t> chunk{7, 7};
  const auto id = stored_chunk(chunk);
  auto [sender, receiver] = async::make_oneshot<ChunkFetchResult>();
  // Registers a fetch as the engine would, before the answer is delivered. The lock is released
  // when the coroutine ends, leaving the consumer free to take it. The lambda's captures stay
  // valid because `block_on` returns only after the coroutine has finished.
  block_on([&]() -> boost::asio::awaitable<void> {
    auto locked = co_await waiters_.lock();
    locked.senders()[id].push_back(std::move(sender));
  }());

  // Every answer stays on its way: past the bound, requests are dropped, not waited on.
  for (int i = 0; i < 300; ++i) deliver("quibex-chunk-req", request("12D3KooWFlood", id));
  const WireMsg::ChunkResp answer{kConsumerPeer, id, true, base64_encode(chunk), std::nullopt};
  WireMsg::ChunkResp for_another = answer;
  for_another.to = "12D3KooWOther";
  deliver("quibex-chunk-resp", serialize_wire_msg(WireMsg{for_another}));
  deliver("quibex-chunk-resp", serialize_wire_msg(WireMsg{answer}));

  auto received = block_on(async::with_timeout(receiver.async_receive(boost::asio::use_awaitable), 10s));
  // Three layers are checked: the wait ended in time, a value was delivered, and that value holds
  // bytes rather than an error.
  ASSERT_TRUE(received && *received && **received);
  EXPECT_EQ((*received)->value(), chunk);
  EXPECT_TRUE(test::wait_until([&] { return published("quibex-chunk-resp").size() == kChunkAnswersInFlight; }));
  EXPECT_EQ(published("quibex-chunk-resp").size(), kChunkAnswersInFlight);
}

TEST_F(BackgroundTasksTest, StatisticsAreMeasuredKeptAndPublishedAtOnceAndThenEveryPeriod) {
  stored_chunk(std::vector<std::uint8_t>(1000, 1));
  test::write_file(data_dir_ / "manifests" / "a.json", std::vector<std::uint8_t>(20, 2));
  test::write_file(data_dir_ / "manifests" / "b.json", std::vector<std::uint8_t>(30, 3));
  // Neither counted in the storage used nor among the files: outside "chunks" and "manifests".
  test::write_file(data_dir_ / "index" / "kw_a.json", std::vector<std::uint8_t>(500, 4));

  // 30 s nominal at a thousandth.
  const auto start = std::chrono::steady_clock::now();
  start_statistics();
  ASSERT_TRUE(test::wait_until([&] { return published("quibex-stats").size() >= 3; }));
  // The first publication comes at once and the third after two periods of 30 ms, hence at least
  // 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  // Storage used is 1,000 + 20 + 30 = 1,050 bytes, and the file count of 2 comes from the
  // manifests alone.
  EXPECT_EQ(published("quibex-stats").front(), serialize_node_stats({kConsumerPeer, 5'000'000, 1'050, 2}));
  std::lock_guard lock(engine_->lock);
  EXPECT_EQ(engine_->state.storage_used_bytes, 1'050u);
}

TEST_F(BackgroundTasksTest, NothingIsPublishedBeforeTheEngineIsStarted) {
  {
    // `SetUp` marks the engine as started, so this must be undone before the task runs, or its
    // immediate first publication could go out.
    std::lock_guard lock(engine_->lock);
    engine_->state.started = false;
  }
  start_statistics();
  // Five periods of 30 ms pass without a publication.
  EXPECT_FALSE(test::wait_until([&] { return !published("quibex-stats").empty(); }, 150ms));
  {
    std::lock_guard lock(engine_->lock);
    engine_->state.started = true;
  }
  // The same task publishes now, which shows that it kept checking the state instead of ending
  // when it found the engine not started.
  ASSERT_TRUE(test::wait_until([&] { return !published("quibex-stats").empty(); }));
}

}  // namespace
}  // namespace quibex::engine
