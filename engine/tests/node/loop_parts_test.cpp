/*
 * Exercises the parts of a node's loop one at a time, mostly without a network. The forwarder
 * tests hold the reading end of a small channel: messages go into the channel first, overflow into
 * the forwarder's own queue, and move on when a read has made room and flush() runs. The ticker is
 * given its times by hand, and chunk requests are answered directly from a temporary folder. Only
 * the last test starts real nodes, to follow a dial that must fail.
 */
#include "common/log_capture.hpp"
#include "engine/dht/gossip_forwarder.hpp"
#include "engine/dht/network_loop.hpp"
#include "engine/dht/serve_chunk.hpp"
#include "engine/log_targets.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/node/node_fixture.hpp"

#include <gtest/gtest.h>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;

// The number becomes the single data byte, so it must stay within 0 to 255 for a test to recognise
// the message by data[0].
PubsubMessage message(int n) { return PubsubMessage{"quibex-files", {static_cast<std::uint8_t>(n)}, std::nullopt}; }

TEST(GossipForwarder, HoldsWhatTheFullChannelCannotTakeAndKeepsTheOrder) {
  auto [sender, receiver] = async::make_channel<PubsubMessage>(2);
  GossipForwarder forwarder(std::move(sender));
  // The channel has two places, so 0 and 1 go into it and 2, 3 and 4 are held.
  for (int n = 0; n < 5; ++n) forwarder.forward(message(n));  // never waits
  EXPECT_EQ(forwarder.held(), 3u);

  bool closed = false;
  EXPECT_EQ(receiver.try_receive(closed)->data[0], 0);
  // Reading 0 freed one place, which 2 now takes. Messages 3 and 4 are still held when 5 arrives,
  // so 5 has to queue behind them.
  forwarder.flush();
  forwarder.forward(message(5));
  std::vector<int> order;
  for (;;) {
    auto next = receiver.try_receive(closed);
    if (!next) {
      // An empty channel is not the end while messages are held: flush() refills it, and the loop
      // stops only when both are empty.
      if (forwarder.held() == 0) break;
      forwarder.flush();
      continue;
    }
    order.push_back(next->data[0]);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(GossipForwarder, DropsBeyondItsLimitAndWhenTheEngineIsGone) {
  log::ScopedCapture capture;
  auto [sender, receiver] = async::make_channel<PubsubMessage>(1);
  GossipForwarder forwarder(std::move(sender));
  // One message fills the channel, kHeldLimit are held, and the last three are dropped with one
  // log line each.
  for (std::size_t n = 0; n < 1 + GossipForwarder::kHeldLimit + 3; ++n) forwarder.forward(message(1));
  EXPECT_EQ(forwarder.held(), GossipForwarder::kHeldLimit);
  EXPECT_EQ(capture.texts(log_target::kDht).size(), 3u);

  // With the reading end gone, held messages can no longer be delivered, so they must be let go
  // and not kept for ever.
  receiver.reset();
  forwarder.forward(message(2));
  forwarder.flush();
  EXPECT_EQ(forwarder.held(), 0u);
}

TEST(GossipForwarder, HoldsNoMoreBytesThanItsLimit) {
  log::ScopedCapture capture;
  auto [sender, receiver] = async::make_channel<PubsubMessage>(1);
  GossipForwarder forwarder(std::move(sender));
  forwarder.forward(message(0));  // into the channel
  const Bytes large(GossipForwarder::kHeldBytesLimit / 4, 'x');
  // The channel's only place is taken, so all ten depend on the byte limit: three are held, and
  // the other seven are dropped with a log line each.
  for (int n = 0; n < 10; ++n) forwarder.forward(PubsubMessage{"quibex-chunk-resp", large, std::nullopt});
  // Four would pass the limit by their topics' bytes.
  EXPECT_EQ(forwarder.held(), 3u);
  EXPECT_LE(forwarder.held_bytes(), GossipForwarder::kHeldBytesLimit);
  EXPECT_EQ(capture.texts(log_target::kDht).size(), 7u);

  bool closed = false;
  ASSERT_TRUE(receiver.try_receive(closed));
  // One large message moves into the freed place, leaving two held. The channel is full again, so
  // the small message that follows is held too, making three.
  forwarder.flush();
  EXPECT_EQ(forwarder.held(), 2u);
  forwarder.forward(message(1));  // the bytes taken out make room again
  EXPECT_EQ(forwarder.held(), 3u);
}

TEST(GossipForwarder, TheEnginesReadWakesTheLoopWhileMessagesAreHeld) {
  auto [sender, receiver] = async::make_channel<PubsubMessage>(2);
  std::size_t wakes = 0;
  GossipForwarder forwarder(std::move(sender), [&wakes] { ++wakes; });
  forwarder.forward(message(0));
  forwarder.forward(message(1));
  EXPECT_EQ(wakes, 0u);  // nothing held: nothing to wake for
  bool closed = false;
  ASSERT_TRUE(receiver.try_receive(closed));
  EXPECT_EQ(wakes, 0u);

  // Message 1 is still in the channel, so 2 fills it and 3 is held. Only now does a read call the
  // wake callback.
  forwarder.forward(message(2));
  forwarder.forward(message(3));
  ASSERT_EQ(forwarder.held(), 1u);
  ASSERT_TRUE(receiver.try_receive(closed));
  EXPECT_EQ(wakes, 1u);
  forwarder.flush();
  EXPECT_EQ(forwarder.held(), 0u);

  // Still full after a flush: the next read wakes it again, and so does the engine's end.
  forwarder.forward(message(4));
  // The channel holds 2 and 3, so 4 and 5 are both held. One read and one flush() move only 4,
  // which leaves 5 waiting for another wake.
  forwarder.forward(message(5));
  ASSERT_TRUE(receiver.try_receive(closed));
  forwarder.flush();
  ASSERT_EQ(forwarder.held(), 1u);
  EXPECT_EQ(wakes, 2u);
  // The end of the receiver must wake as well, or message 5 would stay held with no read left to
  // trigger a flush().
  receiver.reset();
  EXPECT_EQ(wakes, 3u);
  forwarder.flush();
  EXPECT_EQ(forwarder.held(), 0u);
}

TEST(Ticker, FirstTickAtOnceAndLateTicksAreDelayedNotBunched) {
  const auto start = Ticker::Clock::now();
  Ticker tick(10s, start);
  EXPECT_TRUE(tick.take(start));
  EXPECT_FALSE(tick.take(start + 9s));
  // 35 s late: one tick, and the next a full period after it.
  EXPECT_TRUE(tick.take(start + 45s));
  EXPECT_FALSE(tick.take(start + 46s));
  // The schedule restarts from the time the tick was taken, 45 + 10 = 55 s, and not from the
  // original grid, which would give 50 s.
  EXPECT_EQ(tick.due(), start + 55s);
  EXPECT_TRUE(tick.take(start + 55s));
}

class ServeChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("quibex-serve-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_ / "chunks");
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path chunks() const { return folder_ / "chunks"; }

  fs::path folder_;
  p2p::PeerId peer_ = p2p::PeerId::from_public_key(p2p::Keypair::generate_ed25519().public_key());
};

TEST_F(ServeChunkTest, AnswersEveryKindOfRequest) {
  const std::string stored(64, 'c');
  const std::string unreadable(64, 'd');
  write_file(chunks() / (stored + ".bin"), {9, 8, 7});
  fs::create_directories(chunks() / (unreadable + ".bin"));  // a folder where a file should be
  // The id "../secret" with ".bin" added would lead from the chunks folder to this file. As the
  // file exists, the "chunk not found" answer comes from the id and not from a missing file.
  write_file(folder_ / "secret.bin", {1});

  struct Case {
    std::string id;
    std::optional<fs::path> folder;
    ChunkResponse expected;
  };
  // An id in capitals must find the file stored in lower case. The ids of 63 and 65 characters
  // miss the length of 64 by one, and the one ending in a slash has the right length but a wrong
  // character.
  const std::vector<Case> cases = {
      {stored, chunks(), ChunkResponse(true, {9, 8, 7}, std::nullopt)},
      {std::string(64, 'C'), chunks(), ChunkResponse(true, {9, 8, 7}, std::nullopt)},
      {std::string(64, 'e'), chunks(), ChunkResponse(false, {}, "chunk not found")},
      {"../secret", chunks(), ChunkResponse(false, {}, "chunk not found")},
      {std::string(63, 'c'), chunks(), ChunkResponse(false, {}, "chunk not found")},
      {std::string(65, 'c'), chunks(), ChunkResponse(false, {}, "chunk not found")},
      {std::string(63, 'c') + "/", chunks(), ChunkResponse(false, {}, "chunk not found")},
      {stored, std::nullopt, ChunkResponse(false, {}, "no chunks directory")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_chunk_request(peer_, ChunkRequest(c.id), c.folder), c.expected) << c.id;
  }
  auto failed = serve_chunk_request(peer_, ChunkRequest(unreadable), chunks());
  EXPECT_FALSE(failed.found);
  ASSERT_TRUE(failed.error.has_value());
  // Only the start is compared, since the rest of the message may differ between systems. rfind()
  // with position 0 can match nowhere but at the start.
  EXPECT_EQ(failed.error->rfind("read error: ", 0), 0u) << *failed.error;
}

// The file is read straight into a buffer of its size: empty files, one byte, the sizes around
// the read block and a full chunk all come back whole.
TEST_F(ServeChunkTest, ServesAFileOfAnySizeWhole) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{65'537},
                                 std::size_t{262'144}}) {
    SCOPED_TRACE(size);
    const std::string id(64, 'a');
    std::vector<std::uint8_t> bytes(size);
    // As 31 is odd, the bytes run through all 256 values before they repeat, so a shift of fewer
    // than 256 places shows up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 5);
    // Each round reuses the same id, and opening the file for writing cuts off what the round
    // before left in it.
    write_file(chunks() / (id + ".bin"), bytes);
    EXPECT_EQ(serve_chunk_request(peer_, ChunkRequest(id), chunks()), ChunkResponse(true, bytes, std::nullopt));
  }
}

TEST_F(ServeChunkTest, LogsTheRequestAndWhatWasServed) {
  log::ScopedCapture capture;
  const std::string stored(64, 'a');
  write_file(chunks() / (stored + ".bin"), {1, 2});
  serve_chunk_request(peer_, ChunkRequest(stored), chunks());
  serve_chunk_request(peer_, ChunkRequest("line\nbreak"), chunks());
  const auto peer = peer_.to_string();
  // The whole list is compared, so order matters and an extra line fails. The line break in the id
  // must be logged as a backslash and an n, which keeps the entry on one line.
  EXPECT_EQ(capture.texts(log_target::kDht),
            (std::vector<std::string>{"[dht] chunk request from " + peer + " for " + stored,
                                      "[dht] serving chunk " + stored + " to " + peer + " (2 bytes)",
                                      "[dht] chunk request from " + peer + " for line\\nbreak",
                                      "[dht] chunk line\\nbreak not found locally"}));
}

TEST(ChunkNotFoundError, ThePeersTextOrNotFound) {
  EXPECT_EQ(chunk_not_found_error(std::string("chunk not found")), "chunk not found");
  EXPECT_EQ(chunk_not_found_error(std::nullopt), "not found");
}

TEST_F(NodeTest, EnsureConnectedToAnUnknownPeerTriesTheSeedRelaysThenGivesUp) {
  log::ScopedCapture capture;
  // b is a seed but no relay: the circuit through it cannot open.
  auto b = start("b");
  auto a = start("a", {b.address()});
  // The key is newly made, so no node has this id and the dial cannot succeed.
  const auto stranger = p2p::PeerId::from_public_key(p2p::Keypair::generate_ed25519().public_key());
  auto answer = run(a.node.client.ensure_connected(stranger));
  ASSERT_FALSE(answer);
  const auto circuit = b.address() + "/p2p-circuit/p2p/" + stranger.to_string();
  EXPECT_EQ(answer.error().message().rfind("connection to " + stranger.to_string() + " failed: ", 0), 0u)
      << answer.error().message();
  // The reason for the failure may vary, so the test checks only how the message begins and that
  // it names the circuit address tried.
  EXPECT_NE(answer.error().message().find(circuit), std::string::npos) << answer.error().message();
  EXPECT_TRUE(logged(capture, log_target::kDht,
                     "[dht] dialing " + stranger.to_string() + " via relay " + b.node.peer_id.to_string()));
}

}  // namespace
}  // namespace quibex::engine::test
