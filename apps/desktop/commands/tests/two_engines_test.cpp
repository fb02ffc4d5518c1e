/*
 * Takes one file through its whole life between two engines that are each given only a third one,
 * the seed, to connect to. One engine shares the file; the other searches for it, reads its
 * manifest, downloads it and prepares a preview, each step using the file id that sharing
 * returned. The host's record is cleared between steps, so the first entry belongs to the command
 * under test.
 */
#include "apps/desktop/commands/tests/engine_commands_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quibex::desktop::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(EngineCommandsTest, OneEngineSharesAndAnotherFindsFetchesAndPreviewsThroughTheCommands) {
  // The seed is declared first and so destroyed last, after both dispatchers whose engines were
  // started with its address.
  auto seed = start("seed");
  auto sharer = dispatcher(started_engine("sharer", {&seed}));
  auto finder = dispatcher(started_engine("finder", {&seed}));
  const auto bytes = engine::test::random_bytes(600'000);
  const auto file = root_ / "holiday.mp4";
  engine::test::write_file(file, bytes);

  const auto shared = host_->call(*sharer, "engine_share_file",
                                  {{"filePath", file.string()}, {"title", "Holiday Clip"}, {"uploadId", "up-1"}});
  ASSERT_TRUE(shared.ok) << shared.body;
  // The reply's body is a JSON string with its quotes, so it is parsed to get the bare id.
  const std::string file_id = json::parse(shared.body);

  host_->clear();
  const auto found = host_->call(*finder, "engine_search", {{"query", "holiday"}});
  ASSERT_TRUE(found.ok) << found.body;
  // Comparing the raw text also fixes the order of the keys, which a parsed object would not show.
  EXPECT_EQ(found.body, R"([{"file_id":")" + file_id + R"(","title":"Holiday Clip","mime":"video/mp4","size":600000}])");
  EXPECT_EQ(host_->handed().front(), log_event("search 'holiday' -> 1 results"));

  host_->clear();
  const auto manifest = host_->call(*finder, "engine_manifest_get", {{"fileId", file_id}});
  ASSERT_TRUE(manifest.ok) << manifest.body;
  EXPECT_EQ(host_->count(), 1u) << "the manifest lookup sends nothing";
  const auto read = json::parse(manifest.body);
  // The parsed object sorts its keys, so the first 12 characters of the body are what prove that
  // file_id is written first.
  EXPECT_EQ(manifest.body.substr(0, 12), R"({"file_id":")");
  EXPECT_EQ(read["file_id"], file_id);
  EXPECT_EQ(read["title"], "Holiday Clip");
  EXPECT_EQ(read["original_size"], 600'000);
  EXPECT_EQ(read["chunk_size"], 262'144);
  // Two chunks of 262144 bytes cover 524288, and the remaining 75712 make the third.
  EXPECT_EQ(read["chunks"].size(), 3u);

  host_->clear();
  const auto destination = root_ / "saved" / "my clip.mp4";
  fs::create_directories(destination.parent_path());
  const auto downloaded =
      host_->call(*finder, "engine_download_to_path", {{"fileId", file_id}, {"destPath", destination.string()}});
  EXPECT_EQ(downloaded, CommandReply::value("null"));
  EXPECT_EQ(host_->handed().front(),
            log_event("downloaded: file_id=" + file_id + " -> " + destination.string()));
  EXPECT_EQ(read_bytes(destination), bytes);

  host_->clear();
  const auto preview = host_->call(*finder, "engine_prepare_preview", {{"fileId", file_id}});
  ASSERT_TRUE(preview.ok) << preview.body;
  const std::string path = json::parse(preview.body);
  // The host numbers its calls across the whole test and clear() does not reset that number, so
  // this fifth call is tagged #5; a call added earlier changes it. Comparing the full list shows
  // that nothing else was sent.
  EXPECT_EQ(host_->handed(), (std::vector<Handed>{log_event("preparing preview for " + file_id),
                                                  log_event("preview ready: " + path),
                                                  reply("engine_prepare_preview#5", preview)}));
  EXPECT_EQ(fs::path(path).parent_path(), data_dir("finder") / "downloads");
  EXPECT_EQ(read_bytes(path), bytes);
}

}  // namespace
}  // namespace quibex::desktop::test
