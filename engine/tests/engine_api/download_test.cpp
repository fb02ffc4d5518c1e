// Downloads on real engines from real nodes on 127.0.0.1: from providers, through gossip, past
// providers that serve wrong bytes or lack chunks, and the checks that keep a bad file out.
#include "engine/engine_api/engine_handle.hpp"

#include "common/log_capture.hpp"
#include "engine/engine_api/force_remote_chunks.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/records/manifest.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quibex::engine::test {
namespace {

constexpr std::size_t kChunk = 262'144;

// Four chunks, the last of five bytes; `seed` varies the content.
std::vector<std::uint8_t> content_of(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(3 * kChunk + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return hash::to_hex(hash::blake3(bytes)); }

Manifest manifest_of(const std::vector<std::uint8_t>& content, const std::string& title = "clip") {
  Manifest manifest{hex_of(content), title, "video/mp4", content.size(), kChunk, {}};
  for (std::size_t offset = 0; offset < content.size(); offset += kChunk) {
    manifest.chunks.push_back(hex_of(std::span(content).subspan(offset, std::min(kChunk, content.size() - offset))));
  }
  return manifest;
}

std::vector<std::uint8_t> chunk_of(const std::vector<std::uint8_t>& content, std::size_t index) {
  const auto offset = index * kChunk;
  const auto end = std::min(content.size(), offset + kChunk);
  return {content.begin() + static_cast<std::ptrdiff_t>(offset), content.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::optional<std::vector<std::uint8_t>> file_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

class DownloadTest : public EnginesAndNodesTest {
 protected:
  std::string shared_on(EngineHandle& engine, const std::vector<std::uint8_t>& content) {
    const auto path = root_ / ("source-" + hex_of(content).substr(0, 8));
    write_file(path, content);
    auto shared = engine.share_file(path.string(), "Holiday clip");
    EXPECT_TRUE(shared) << shared.error().chain();
    return shared ? *shared : std::string();
  }

  // The engine's own copy of a manifest, which its lookup takes without asking anyone.
  void keep_manifest(const std::string& engine, const Manifest& manifest) {
    const auto json = serialize_manifest(manifest, JsonForm::Indented);
    write_file(data_dir(engine) / "manifests" / (manifest.file_id + ".json"), {json.begin(), json.end()});
  }

  fs::path stored_chunk(const std::string& engine, const std::string& id) const {
    return data_dir(engine) / "chunks" / (id + ".bin");
  }
};

TEST(ForceRemoteChunks, OnlyOneAndTrueInAnyLetterCaseSwitchItOn) {
  for (const char* on : {"1", "true", "TRUE", "tRuE"}) EXPECT_TRUE(force_remote_chunks(std::string(on))) << on;
  for (const char* off : {"", "0", "2", "yes", "true ", " true", "truee", "on"}) {
    EXPECT_FALSE(force_remote_chunks(std::string(off))) << off;
  }
  EXPECT_FALSE(force_remote_chunks(std::nullopt));
}

TEST_F(DownloadTest, NeedsAStartedEngine) {
  EngineHandle unstarted([](const char*) -> std::optional<std::string> { return std::nullopt; });
  auto result = unstarted.download_to_path(std::string(64, 'a'), (root_ / "out").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "engine not started");
}

TEST_F(DownloadTest, AFileSharedOnOneEngineArrivesWholeOnAnotherFromItsProvider) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  auto fetcher = started_engine("fetcher", {&seed});
  const auto content = content_of(0);
  const auto file_id = shared_on(sharer, content);

  // Folders that do not exist yet, a file to replace and a leftover of an earlier attempt.
  const auto destination = root_ / "downloads" / "new" / "clip.mp4";
  write_file(destination, {9, 9, 9});
  write_file(fs::path(destination.string() + ".download"), std::vector<std::uint8_t>(5 * kChunk, 7));

  auto downloaded = fetcher.download_to_path(file_id, destination.string());
  ASSERT_TRUE(downloaded) << downloaded.error().chain();
  EXPECT_EQ(file_bytes(destination), content);
  EXPECT_FALSE(fs::exists(destination.string() + ".download"));
  const auto manifest = manifest_of(content, "Holiday clip");
  for (const auto& id : manifest.chunks) EXPECT_TRUE(fs::exists(stored_chunk("fetcher", id))) << id;

  const auto target = log_target::kEngineApi;
  EXPECT_TRUE(logged(capture, target, "[download] starting 4 chunks for " + file_id));
  EXPECT_EQ(lines_with(capture, target, "hash verified)").size(), 4u);
  EXPECT_EQ(lines_with(capture, target, "[download] chunk 2/4 has 1 provider(s), trying direct request").size(), 1u);
  EXPECT_TRUE(logged(capture, target, "[download] complete: " + file_id + " -> " + destination.string()));
}

TEST_F(DownloadTest, ChunksNoNodeProvidesComeThroughGossipPastProvidersThatFail) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  const auto content = content_of(1);
  const auto manifest = manifest_of(content);
  // One provider serves other bytes under every identifier, one holds only the first chunk, and
  // the engine that holds them all announces none of them.
  auto forger = start("forger", {seed.address()});
  auto partial = start("partial", {seed.address()});
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    store_chunk("forger", manifest.chunks[i], std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(run(forger.node.client.announce(manifest.chunks[i])));
  }
  store_chunk("partial", manifest.chunks[0], chunk_of(content, 0));
  ASSERT_TRUE(run(partial.node.client.announce(manifest.chunks[0])));
  ASSERT_TRUE(run(partial.node.client.announce(manifest.chunks[1])));
  auto holder = started_engine("holder", {&seed});
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    write_file(stored_chunk("holder", manifest.chunks[i]), chunk_of(content, i));
  }
  put_record(seed, "manifest:" + manifest.file_id, serialize_manifest(manifest, JsonForm::Compact));

  auto fetcher = started_engine("fetcher", {&seed});
  // Gossip runs once the holder's announcements reach the fetcher.
  const auto probe = shared_on(holder, {1, 2, 3});
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir("fetcher") / "index" / "kw_holiday.json"); }));

  const auto destination = root_ / "clip.mp4";
  auto downloaded = fetcher.download_to_path(manifest.file_id, destination.string());
  ASSERT_TRUE(downloaded) << downloaded.error().chain();
  EXPECT_EQ(file_bytes(destination), content);
  // Only good bytes were kept.
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    EXPECT_EQ(file_bytes(stored_chunk("fetcher", manifest.chunks[i])), chunk_of(content, i)) << i;
  }

  const auto target = log_target::kEngineApi;
  const auto forger_id = forger.node.peer_id.to_string();
  // The forger alone provides the last two chunks (a lookup may stop at the first provider it
  // finds for the others).
  for (const auto* i : {"3", "4"}) {
    EXPECT_EQ(lines_with(capture, target, std::string("[download] chunk ") + i + "/4 from " + forger_id +
                                              " has invalid hash").size(),
              1u);
  }
  EXPECT_EQ(lines_with(capture, target, "hash verified)").size(), 4u);
  EXPECT_TRUE(lines_with(capture, target, "received from " + forger_id).empty());
  for (const auto* i : {"2", "3", "4"}) {
    EXPECT_TRUE(logged(capture, target, std::string("[download] chunk ") + i + "/4 falling back to gossipsub broadcast"));
  }
  EXPECT_EQ(lines_with(capture, target, "via gossipsub has invalid hash").size(), 0u);
  EXPECT_FALSE(probe.empty());
}

TEST_F(DownloadTest, ABadStoredChunkIsFetchedAgainAndTheSwitchSkipsTheStore) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  const auto content = content_of(2);
  const auto file_id = shared_on(sharer, content);
  const auto manifest = manifest_of(content, "Holiday clip");

  auto fetcher = started_engine("fetcher", {&seed});
  write_file(stored_chunk("fetcher", manifest.chunks[0]), chunk_of(content, 0));
  write_file(stored_chunk("fetcher", manifest.chunks[1]), {1, 2, 3});
  auto downloaded = fetcher.download_to_path(file_id, (root_ / "a.mp4").string());
  ASSERT_TRUE(downloaded) << downloaded.error().chain();
  EXPECT_EQ(file_bytes(root_ / "a.mp4"), content);
  EXPECT_EQ(file_bytes(stored_chunk("fetcher", manifest.chunks[1])), chunk_of(content, 1));
  // The good first chunk came from the store: only three came from the provider.
  EXPECT_EQ(lines_with(capture, log_target::kEngineApi, "hash verified)").size(), 3u);

  auto forced = started_engine("forced", {&seed}, 50'000'000, {{"FORCE_REMOTE_CHUNKS", "True"}});
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    write_file(stored_chunk("forced", manifest.chunks[i]), chunk_of(content, i));
  }
  auto again = forced.download_to_path(file_id, (root_ / "b.mp4").string());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(file_bytes(root_ / "b.mp4"), content);
  EXPECT_EQ(lines_with(capture, log_target::kEngineApi, "hash verified)").size(), 3u + 4u);
}

TEST_F(DownloadTest, ChunksFetchedBeforeAFailureStayInTheStore) {
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  const auto content = content_of(4);
  shared_on(sharer, content);
  // Nobody answers for the missing chunk: its gossip attempts wait their whole time.
  auto impatient = std::make_shared<Timings>(*timings_);
  impatient->gossip_fetch_wait = std::chrono::milliseconds(1'000);
  timings_ = impatient;
  auto fetcher = started_engine("fetcher", {&seed});

  // The file's first two chunks, then one that nobody holds.
  auto broken = manifest_of(content);
  broken.file_id = std::string(64, 'a');
  broken.chunks.resize(2);
  broken.chunks.push_back(std::string(64, 'f'));
  keep_manifest("fetcher", broken);
  auto failed = fetcher.download_to_path(broken.file_id, (root_ / "broken.mp4").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to fetch chunk 3/3");
  EXPECT_EQ(file_bytes(stored_chunk("fetcher", broken.chunks[0])), chunk_of(content, 0));
  EXPECT_EQ(file_bytes(stored_chunk("fetcher", broken.chunks[1])), chunk_of(content, 1));
}

// The chunks fetched beside the one that failed are wanted no more: they stop at their next
// step rather than running through every attempt for nobody.
TEST_F(DownloadTest, FetchesLeftBehindByAFailureStopAtTheirNextStep) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto impatient = std::make_shared<Timings>(*timings_);
  impatient->gossip_fetch_wait = std::chrono::milliseconds(1'000);
  timings_ = impatient;
  auto fetcher = started_engine("fetcher", {&seed});

  // No bytes can match the first identifier, so that chunk fails at once; nobody holds the
  // other two.
  Manifest broken{std::string(64, 'a'), "clip", "video/mp4", 3 * kChunk, kChunk,
                  {"not-a-chunk", std::string(64, 'e'), std::string(64, 'f')}};
  keep_manifest("fetcher", broken);
  auto failed = fetcher.download_to_path(broken.file_id, (root_ / "broken.mp4").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to fetch chunk 1/3");

  // Twice as long, on this fast clock, as the five gossip attempts of a chunk left behind.
  const auto& t = *impatient;
  std::this_thread::sleep_for(2 * t.real(5 * (t.gossip_fetch_wait + t.gossip_attempt_pause)));
  for (const auto* i : {"2", "3"}) {
    EXPECT_LE(lines_with(capture, log_target::kEngineApi, std::string("[download] chunk ") + i + "/3 gossipsub attempt")
                  .size(),
              1u)
        << i;
  }
}

TEST_F(DownloadTest, AFileWhoseBytesAreNotItsIdentifierOrItsSizeIsLeftNowhere) {
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  const auto real = content_of(3);
  shared_on(sharer, real);
  auto fetcher = started_engine("fetcher", {&seed});

  // Every chunk is good by its own identifier, but together they are not the file named.
  auto forged = manifest_of(real);
  forged.file_id = std::string(64, 'e');
  keep_manifest("fetcher", forged);
  const auto destination = root_ / "forged.mp4";
  auto mismatch = fetcher.download_to_path(forged.file_id, destination.string());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "downloaded file hash mismatch: expected " + forged.file_id + " got " + hex_of(real));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(destination.string() + ".download"));

  const Manifest sized{std::string(64, 'd'), "sized", "text/plain", 5, kChunk, {}};
  keep_manifest("fetcher", sized);
  auto short_file = fetcher.download_to_path(sized.file_id, destination.string());
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message(), "downloaded file size mismatch: expected 5 bytes, got 0 bytes");
  EXPECT_FALSE(fs::exists(destination.string() + ".download"));

  const Manifest empty{hex_of({}), "empty", "text/plain", 0, kChunk, {}};
  keep_manifest("fetcher", empty);
  auto nothing = fetcher.download_to_path(empty.file_id, destination.string());
  ASSERT_TRUE(nothing) << nothing.error().chain();
  EXPECT_EQ(fs::file_size(destination), 0u);

  // An identifier that could leave the chunk store is never looked for.
  const Manifest escaping{std::string(64, 'c'), "escape", "text/plain", 3, kChunk, {"../../secret"}};
  keep_manifest("fetcher", escaping);
  auto refused = fetcher.download_to_path(escaping.file_id, destination.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to fetch chunk 1/1");
}

}  // namespace
}  // namespace quibex::engine::test
