// The streaming server of one node playing a file that only another node holds, on 127.0.0.1:
// a range from the holder, the read-ahead behind it, and real media tools reading the stream.
#include "common/async/time.hpp"
#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/streaming/fetch_chunk_for_stream.hpp"
#include "engine/streaming/start_streaming_server.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/streaming/http_exchange.hpp"
#include "engine/tests/streaming/stored_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace quibex::engine::test {
namespace {

class StreamNetworkTest : public EnginesAndNodesTest {
 protected:
  // A streaming server on `node`, storing in the node's folder; `source` replaces the network
  // road when given.
  std::uint16_t serve_on(const RunningNode& node, const std::string& name, NetworkChunkSource source = {}) {
    fs::create_directories(data_dir(name) / "chunks");
    fs::create_directories(data_dir(name) / "manifests");
    StreamingState state{data_dir(name), node.node.peer_id.to_string(), node.node.client, ChunkWaiters()};
    state.network_chunks = std::move(source);
    auto port = run(start_streaming_server(std::make_shared<const StreamingState>(std::move(state)), 0));
    EXPECT_TRUE(port) << port.error().message();
    return port ? *port : 0;
  }

  // Stores the file's chunks at `holder`, which announces them, and its manifest record.
  Manifest held_by(const RunningNode& holder, const std::string& name, const std::vector<std::uint8_t>& content) {
    auto manifest = manifest_for(content, "video/webm");
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
      store_chunk(name, manifest.chunks[i], chunk_at(content, i));
      EXPECT_TRUE(run(holder.node.client.announce(manifest.chunks[i])));
    }
    put_record(holder, "manifest:" + manifest.file_id, serialize_manifest(manifest, JsonForm::Compact));
    return manifest;
  }
};

TEST_F(StreamNetworkTest, ARangeComesFromTheHolderAndTheNextFiveChunksFollowThreeAtATime) {
  log::ScopedCapture capture;
  auto holder = start("holder");
  auto player = start("player", {holder.address()});
  ASSERT_TRUE(run(holder.node.client.wait_for_identify(player.node.peer_id, 10)));
  const auto content = patterned(8 * kStreamChunk + 1000, 31);
  const auto manifest = held_by(holder, "holder", content);

  // Every network fetch of the read-ahead is counted while it runs, and is held until three run
  // at once or none is left to start (bounded, so that a read-ahead fetching fewer at once
  // shows as fewer rather than as a hang): fetches that may overlap then do.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> read_ahead_fetches{0};
  const auto port = serve_on(player, "player", [&](const StreamingState& state, std::string id, ChunkFetchRole role)
                                                   -> boost::asio::awaitable<EngineResult<ChunkBytes>> {
    const bool counted = role == ChunkFetchRole::read_ahead;
    if (counted) {
      ++read_ahead_fetches;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (running.load() < 3 && read_ahead_fetches.load() < 5 && std::chrono::steady_clock::now() < held_until) {
        co_await async::sleep_for(std::chrono::milliseconds(1));
      }
    }
    auto fetch = fetch_chunk_from_network(state, std::move(id), role);
    auto result = co_await std::move(fetch);
    if (counted) --running;
    co_return result;
  });

  const auto answer = http_exchange(port, {[&] {
                                      auto request = http_request(http::verb::get, "/stream/" + manifest.file_id, port);
                                      request.set(http::field::range, "bytes=300000-400000");
                                      return request;
                                    }()},
                                    std::chrono::seconds(20))
                          .at(0);
  ASSERT_EQ(answer.result(), http::status::partial_content) << answer.body();
  EXPECT_EQ(answer.body(), std::string(content.begin() + 300000, content.begin() + 400001));
  EXPECT_EQ(answer[http::field::content_type], "video/webm");
  EXPECT_EQ(answer[http::field::content_range], "bytes 300000-400000/" + std::to_string(content.size()));

  const auto stored = [&](std::size_t i) { return fs::exists(data_dir("player") / "chunks" / (manifest.chunks[i] + ".bin")); };
  ASSERT_TRUE(wait_for_line(capture, log_target::kStreaming, "[streaming] prefetch complete", std::chrono::seconds(20)));
  EXPECT_TRUE(logged(capture, log_target::kStreaming, "[streaming] prefetching 5 chunks (indices 2-6)"));
  EXPECT_TRUE(logged(capture, log_target::kStreaming, "[streaming] prefetch: fetching 5 chunks from P2P"));
  // The range's own chunk is stored beside the answer, not before it.
  EXPECT_TRUE(wait_until([&] { return stored(1); }));
  for (std::size_t i = 2; i <= 6; ++i) {
    EXPECT_TRUE(stored(i)) << i;
    EXPECT_EQ(read_whole_file(data_dir("player") / "chunks" / (manifest.chunks[i] + ".bin")).value(), chunk_at(content, i));
  }
  EXPECT_FALSE(stored(0));
  EXPECT_FALSE(stored(7));
  EXPECT_FALSE(stored(8));
  EXPECT_EQ(read_ahead_fetches.load(), 5);
  EXPECT_EQ(most.load(), 3);
  // The record was kept for the next request.
  EXPECT_EQ(read_whole_file(data_dir("player") / "manifests" / (manifest.file_id + ".json")).value(),
            [&] {
              const auto json = serialize_manifest(manifest, JsonForm::Compact);
              return std::vector<std::uint8_t>(json.begin(), json.end());
            }());
}

TEST_F(StreamNetworkTest, AFileNoNodeSharedIsNotFoundOnceTheLookupEnds) {
  auto seed = start("seed");
  auto player = start("player", {seed.address()});
  const auto port = serve_on(player, "player");
  for (const auto* route : {"/stream/", "/manifest/"}) {
    const auto answer = http_exchange(port, {http_request(http::verb::get, route + std::string(64, 'a'), port)},
                                      std::chrono::seconds(20))
                            .at(0);
    EXPECT_EQ(answer.result(), http::status::not_found);
    EXPECT_EQ(answer.body(), "manifest not found: manifest not found in DHT");
  }
  EXPECT_FALSE(fs::exists(data_dir("player") / "manifests" / (std::string(64, 'a') + ".json")));
}

TEST_F(StreamNetworkTest, ARecordForAnotherFileIsNeitherUsedNorKept) {
  auto seed = start("seed");
  auto player = start("player", {seed.address()});
  ASSERT_TRUE(run(seed.node.client.wait_for_identify(player.node.peer_id, 10)));
  // The record under this identifier describes another file, with a header break in its type.
  auto other = manifest_for(patterned(1000, 32));
  other.mime = "audio/wav\r\nX-Injected: 1";
  const std::string asked(64, 'b');
  put_record(seed, "manifest:" + asked, serialize_manifest(other, JsonForm::Compact));
  const auto port = serve_on(player, "player");
  for (const auto* route : {"/stream/", "/manifest/"}) {
    const auto answer =
        http_exchange(port, {http_request(http::verb::get, route + asked, port)}, std::chrono::seconds(20)).at(0);
    EXPECT_EQ(answer.result(), http::status::not_found);
    EXPECT_EQ(answer.body(), "manifest not found: manifest rejected");
    EXPECT_EQ(answer.count("X-Injected"), 0u);
  }
  EXPECT_FALSE(fs::exists(data_dir("player") / "manifests" / (asked + ".json")));
}

// Runs a command line and gives its standard output and error; nothing when it could not run.
std::optional<std::string> output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> block{};
  while (const auto n = std::fread(block.data(), 1, block.size(), pipe.get())) out.append(block.data(), n);
  return out;
}

bool have_tool(const std::string& name) {
  auto found = output_of("command -v " + name);
  return found && !found->empty();
}

TEST_F(StreamNetworkTest, MediaToolsReadAndSeekTheStreamOfAFileAnotherEngineShared) {
  for (const auto* tool : {"sox", "gst-discoverer-1.0", "ffprobe"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  auto player = started_engine("player", {&seed});

  // The Ogg file is large enough (several chunks) that the demuxer's seek to its end, which
  // finds the duration, goes out before the whole file has arrived.
  struct Media {
    std::string file;
    std::string format;
  };
  const Media media[] = {{"tone.wav", "-r 44100 -c 2 -b 16"}, {"noise.ogg", "-r 44100 -c 2 -C 10"}};
  for (const auto& m : media) {
    SCOPED_TRACE(m.file);
    const auto path = root_ / m.file;
    const auto made = output_of("sox -n " + m.format + " '" + path.string() + "' synth 30 pinknoise");
    ASSERT_TRUE(made && fs::exists(path)) << made.value_or("");
    auto shared = sharer.share_file(path.string(), "media " + m.file);
    ASSERT_TRUE(shared) << shared.error().message();
    auto url = player.get_stream_url(*shared);
    ASSERT_TRUE(url) << url.error().message();

    // Read from the end of the stream: an estimate from the bit rate is seconds off. On a
    // crowded machine the Ogg demuxer's scan of the end can come after the discoverer has
    // asked for the duration (it then reports what it has read so far), so it gets three tries.
    std::optional<std::string> discovered;
    double seconds_found = 0;
    for (int attempt = 0; attempt < 3 && std::abs(seconds_found - 30.0) > 0.2; ++attempt) {
      discovered = output_of("timeout 60 gst-discoverer-1.0 -t 30 '" + *url + "'");
      ASSERT_TRUE(discovered);
      std::smatch duration;
      ASSERT_TRUE(std::regex_search(*discovered, duration, std::regex(R"(Duration: 0:00:(\d+\.\d+))"))) << *discovered;
      seconds_found = std::stod(duration[1]);
    }
    EXPECT_NEAR(seconds_found, 30.0, 0.2) << *discovered;

    // A seek to the 20th second reads a packet from there.
    const auto probed = output_of("timeout 60 ffprobe -v error -read_intervals 20%+#1 -show_entries packet=pts_time "
                                  "-of csv=p=0 '" + *url + "'");
    ASSERT_TRUE(probed);
    std::smatch time;
    ASSERT_TRUE(std::regex_search(*probed, time, std::regex(R"((\d+\.\d+))"))) << *probed;
    const double seconds = std::stod(time[1]);
    EXPECT_GE(seconds, 19.0) << *probed;
    EXPECT_LE(seconds, 21.0) << *probed;

    // And the bytes the tools read are the file's.
    const auto port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
    const auto whole = http_exchange(port, {http_request(http::verb::get, "/stream/" + *shared, port)},
                                     std::chrono::seconds(20)).at(0);
    const auto original = read_whole_file(path).value();
    EXPECT_TRUE(whole.body() == std::string(original.begin(), original.end()));
  }
}

}  // namespace
}  // namespace quibex::engine::test
