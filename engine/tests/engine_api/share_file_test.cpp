// Sharing files on real engines, with what they publish read back by real nodes on 127.0.0.1.
#include "engine/engine_api/engine_handle.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "engine/records/manifest_chunk_list.hpp"
#include "engine/records/search_entry.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

using p2p::test::bytes_of;
using p2p::test::text_of;

// 786,437 bytes of i % 251: three whole chunks and five bytes.
const std::string kPatternedId = "cc57404fb7a2d2fcc82a3581495424a1a675ef96f6daffe338bf899d96c69a03";

std::vector<std::uint8_t> patterned(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

class ShareFileTest : public EnginesAndNodesTest {
 protected:
  // The id depends on the content alone, so the file has the id kPatternedId under any name. The
  // name decides only the type.
  fs::path patterned_file(const std::string& name) {
    const auto path = root_ / name;
    write_file(path, patterned(786'437));
    return path;
  }

  // The record of `key` as `node` finds it in the network.
  std::optional<std::string> record_at(const RunningNode& node, const std::string& key) {
    // A read that fails and a record that does not exist both become nullopt. The first test is
    // for the read, the second for the record inside its result.
    auto found = run(node.node.client.get_record(bytes_of(key)));
    if (!found || !*found) return std::nullopt;
    return text_of(**found);
  }
};

TEST_F(ShareFileTest, NeedsAStartedEngineAndItsNode) {
  const auto file = patterned_file("clip.mp4");
  EngineHandle unstarted([](const char*) -> std::optional<std::string> { return std::nullopt; });
  auto before = unstarted.share_file(file.string(), "clip");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "engine not started");

  // The local steps need no node; the network steps do.
  auto handle = started_engine("stopped");
  // Takes the node away but leaves the engine started with its storage folder, so a share gets
  // through its local half before it fails.
  handle.shut_down_for_tests();
  auto after = handle.share_file(file.string(), "clip");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "dht client not started");
  // The failed share is not rolled back: the manifest written before the network steps stays on
  // disk.
  EXPECT_TRUE(fs::exists(data_dir("stopped") / "manifests" / (kPatternedId + ".json")));
}

TEST_F(ShareFileTest, ALoneNodeKeepsTheFileAndSaysItsManifestReachedNoPeer) {
  log::ScopedCapture capture;
  auto handle = started_engine("alone");

  auto shared = handle.share_file(patterned_file("clip.mp4").string(), "Clip");
  // Failing to publish the manifest is no error for the caller. The share succeeds with its id,
  // and only the log tells that no peer has it.
  ASSERT_TRUE(shared) << shared.error().chain();
  EXPECT_EQ(*shared, kPatternedId);

  const auto attempts = lines_with(capture, log_target::kEngineApi, "DHT put(manifest) failed (attempt ");
  // Three attempts are made before giving up, and each failure is logged with its number.
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_NE(attempts[2].find("QuorumFailed"), std::string::npos) << attempts[2];
  EXPECT_TRUE(logged(capture, log_target::kEngineApi,
                     "manifest NOT published to DHT (no peers) - file stored locally only: " + kPatternedId));
  // The providers are announced even though the manifest reached no peer. The four chunks are
  // three full ones and the five-byte rest.
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[engine] announcing provider for 4 chunks"));
}

TEST_F(ShareFileTest, OtherNodesFindTheManifestTheProvidersAndTheMergedKeywordRecords) {
  // Sharer and finder are each given only the seed as a peer, so what one learns of the other has
  // to come through the network.
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  auto finder = started_engine("finder", {&seed});

  // "clip" already lists 50 other files.
  std::vector<SearchEntry> others;
  // Only ten different ids occur among the fifty entries. The merge must leave these repeats
  // alone, since the expected list below still contains them.
  for (int i = 0; i < 50; ++i) others.push_back({std::string(64, "0123456789"[i % 10]), "other", "video/mp4", 1});
  put_record(seed, "kw:clip", serialize_search_entries(others, JsonForm::Compact));

  auto shared = sharer.share_file(patterned_file("holiday.MP4").string(), "Holiday Clip");
  ASSERT_TRUE(shared) << shared.error().chain();
  ASSERT_EQ(*shared, kPatternedId);

  // Nothing of the file is on the finder's disk: the manifest comes from the network.
  auto manifest = finder.get_manifest(kPatternedId);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->title, "Holiday Clip");
  EXPECT_EQ(manifest->mime, "video/mp4");
  EXPECT_EQ(manifest->original_size, 786'437u);
  ASSERT_EQ(manifest->chunks.size(), 4u);

  // Parsed into the type that find_providers returns, so that the two can be compared.
  const auto sharer_id = p2p::PeerId::parse(sharer.status().peer_id.value_or(""));
  ASSERT_TRUE(sharer_id);
  // Providers are announced per chunk and not just per file, so every chunk id has to lead to the
  // sharer.
  for (const auto& chunk : manifest->chunks) {
    auto providers = run(seed.node.client.find_providers(chunk));
    ASSERT_TRUE(providers) << providers.error().message();
    EXPECT_NE(std::find(providers->begin(), providers->end(), *sharer_id), providers->end()) << chunk;
  }

  const SearchEntry entry{kPatternedId, "Holiday Clip", "video/mp4", 786'437};
  // No record existed for this word, so the new one holds just this entry.
  EXPECT_EQ(record_at(seed, "kw:holiday"), serialize_search_entries({{entry}}, JsonForm::Compact));
  std::vector<SearchEntry> merged{entry};
  // The new entry goes in front and the list is cut to 50: one new entry and the first 49 of the
  // old ones. The last old entry drops out.
  merged.insert(merged.end(), others.begin(), others.begin() + 49);
  EXPECT_EQ(record_at(seed, "kw:clip"), serialize_search_entries(merged, JsonForm::Compact));

  // The announcement reached the finder's gossip consumer, which indexed the file locally.
  const auto index_file = data_dir("finder") / "index" / "kw_holiday.json";
  // The announcement arrives on its own after share_file has returned, so the file is waited for
  // and not checked at once.
  EXPECT_TRUE(wait_until([&] { return fs::exists(index_file); })) << index_file;
}

TEST_F(ShareFileTest, AManifestTooLongForOneRecordTravelsAsPieces) {
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed}, 1'000'000'000);
  auto finder = started_engine("finder", {&seed});

  // 300 MB of zeros: 1,145 chunks, all one chunk file, and a manifest of about 77 kB.
  const auto path = root_ / "silence.wav";
  // Extended without writing content, as only its length and its zeros matter.
  std::ofstream{path};
  fs::resize_file(path, 300'000'000);

  auto shared = sharer.share_file(path.string(), "Long silence");
  ASSERT_TRUE(shared) << shared.error().chain();

  const auto record = record_at(seed, "manifest:" + *shared);
  ASSERT_TRUE(record);
  auto pieces = read_manifest_chunk_list(*record);
  // The outer result says whether the record could be read, the inner one whether it is a list of
  // pieces. A manifest stored whole would fail the inner check.
  ASSERT_TRUE(pieces && *pieces) << *record;
  EXPECT_EQ((*pieces)->size(), 1u);

  // The finder follows the list and joins the pieces itself, so callers of get_manifest see no
  // difference from a manifest kept in one record.
  auto manifest = finder.get_manifest(*shared);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->original_size, 300'000'000u);
  // 1,144 full chunks hold 299,892,736 bytes, and the last one takes the remaining 107,264.
  EXPECT_EQ(manifest->chunks.size(), 1'145u);
  EXPECT_EQ(manifest->title, "Long silence");
}

TEST_F(ShareFileTest, TheNextStatisticsCountWhatAShareStored) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  // Three full chunks and one of 213,568 bytes. The pattern makes them all different, so none is
  // merged with another on disk.
  write_file(root_ / "big.bin", patterned(1'000'000));
  auto shared = sharer.share_file((root_ / "big.bin").string(), "big");
  ASSERT_TRUE(shared) << shared.error().chain();

  // Every 30 s nominal, on the fast clock.
  ASSERT_TRUE(wait_for_line(capture, log_target::kEngineApi, "[engine] stats published: 1 files, 1MB used"));
  // Read only after the statistics line has appeared, because the stored figure is brought up to
  // date by that periodic count.
  const auto used = sharer.status().storage_used_bytes;
  std::uintmax_t on_disk = 0;
  for (const auto* folder : {"chunks", "manifests"}) {
    for (const auto& entry : fs::directory_iterator(data_dir("sharer") / folder)) on_disk += entry.file_size();
  }
  // Both folders are added up from the disk itself, so the manifest's own size is part of the
  // figure and it comes out above the 1,000,000 bytes of content.
  EXPECT_EQ(used, on_disk);
  EXPECT_GE(used, 1'000'000u);
}

}  // namespace
}  // namespace quibex::engine::test
