// The cache of parsed manifests: an entry serves only the file state it was read in, and a full
// cache gives up the entry used longest ago.
#include "engine/streaming/manifest_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace quibex::engine {
namespace {

std::shared_ptr<const Manifest> manifest_titled(std::string title) {
  return std::make_shared<const Manifest>(Manifest{std::string(64, 'a'), std::move(title), "audio/wav", 1, 262'144, {}});
}

constexpr FileStamp kStamp{1, 2, 300, 4'000'000'000};

TEST(ManifestCache, AnEntryServesOnlyTheFileStateItWasReadIn) {
  ManifestCache cache;
  EXPECT_EQ(cache.find("a.json", kStamp), nullptr);
  const auto kept = manifest_titled("a");
  cache.keep("a.json", kStamp, kept);
  EXPECT_EQ(cache.find("a.json", kStamp), kept);
  EXPECT_EQ(cache.find("b.json", kStamp), nullptr);

  auto on_another_device = kStamp, replaced = kStamp, resized = kStamp, rewritten = kStamp;
  on_another_device.device += 1;
  replaced.inode += 1;
  resized.size += 1;
  rewritten.written_ns += 1;
  for (const auto& changed : {on_another_device, replaced, resized, rewritten}) {
    EXPECT_EQ(cache.find("a.json", changed), nullptr);
  }
  // The same file read again in its new state takes the entry's place.
  const auto reread = manifest_titled("a, again");
  cache.keep("a.json", rewritten, reread);
  EXPECT_EQ(cache.find("a.json", rewritten), reread);
  EXPECT_EQ(cache.find("a.json", kStamp), nullptr);
}

TEST(ManifestCache, AFullCacheGivesUpTheEntryUsedLongestAgo) {
  ManifestCache cache(2);
  cache.keep("a.json", kStamp, manifest_titled("a"));
  cache.keep("b.json", kStamp, manifest_titled("b"));
  ASSERT_NE(cache.find("a.json", kStamp), nullptr);  // b is now the one used longest ago
  cache.keep("c.json", kStamp, manifest_titled("c"));
  EXPECT_NE(cache.find("a.json", kStamp), nullptr);
  EXPECT_EQ(cache.find("b.json", kStamp), nullptr);
  EXPECT_NE(cache.find("c.json", kStamp), nullptr);
}

TEST(FileStamp, TellsAReplacedFileFromTheSameFileUntouched) {
  const auto folder = std::filesystem::temp_directory_path() / ("quibex-stamp-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "m.json";
  EXPECT_FALSE(file_stamp(path));
  std::ofstream(path) << "{}";
  const auto first = file_stamp(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_stamp(path), first);
  // Written beside and renamed into place, as stores replace files: same size, another file.
  std::ofstream(folder / "m.json.tmp") << "[]";
  std::filesystem::rename(folder / "m.json.tmp", path);
  const auto second = file_stamp(path);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quibex::engine
