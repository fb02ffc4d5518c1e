// The local half of a share against a storage folder of its own: no node is needed, so the
// engine state is filled in directly.
#include "engine/engine_api/share_file_locally.hpp"

#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/storage_folders.hpp"
#include "engine/engine_api/store_file_chunks.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/tests/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

namespace fs = std::filesystem;

// The period of 251 does not divide the chunk size, so neighbouring chunks differ: 262,144 % 251
// is 100, which makes the second chunk start with byte 100, the third with 200 and the fourth with
// 49.
std::vector<std::uint8_t> patterned(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::string hex_digest(std::span<const std::uint8_t> bytes) { return hash::to_hex(hash::blake3(bytes)); }

// An unreadable or absent file gives nullopt, which is unequal to any vector, so comparing with
// the expected bytes also checks that the file exists.
std::optional<std::vector<std::uint8_t>> stored_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// A file that cannot be read gives the same empty text as an empty file. The callers compare with
// text that is not empty, or search for an id in it, so an absent file fails them.
std::string stored_text(const fs::path& path) {
  auto bytes = stored_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets a random root folder. Source files go directly into the root and the engine's
// storage into a folder below it, so sources never count as stored data.
class ShareLocallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quibex-share-" + std::to_string(std::random_device{}()));
    data_dir_ = root_ / "storage";
    // A fatal failure in SetUp keeps the test body from running without its folders.
    ASSERT_TRUE(create_storage_folders(data_dir_));
    std::lock_guard lock(engine_.lock);
    engine_.state.started = true;
    engine_.state.data_dir = data_dir_;
    // Room for the small files used here. Tests about the quota itself set their own value or use
    // a file far larger than this.
    engine_.state.storage_quota_bytes = 50'000'000;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file_of(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const auto path = root_ / name;
    write_bytes(path, bytes);
    return path;
  }
  // Extends an empty file without writing any content, so a file above 10 GB needs next to no disk
  // space where the file system supports sparse files.
  fs::path sparse_file(const std::string& name, std::uintmax_t length) const {
    const auto path = root_ / name;
    std::ofstream{path};
    fs::resize_file(path, length);
    return path;
  }
  void set_quota(std::uint64_t quota) {
    std::lock_guard lock(engine_.lock);
    engine_.state.storage_quota_bytes = quota;
  }
  fs::path chunk_path(const std::string& id) const { return data_dir_ / "chunks" / (id + ".bin"); }
  fs::path manifest_path(const std::string& id) const { return data_dir_ / "manifests" / (id + ".json"); }
  // Success becomes the text "(shared)", so one comparison covers both outcomes and an unexpected
  // success shows up in the failure message.
  std::string error_of(const fs::path& path, std::string title = "x") {
    auto shared = share_file_locally(engine_, path, std::move(title));
    return shared ? "(shared)" : shared.error().message();
  }

  Engine engine_{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
  fs::path root_;
  fs::path data_dir_;
};

TEST_F(ShareLocallyTest, NamesStoresAndDescribesFilesOfEveryChunkShape) {
  // No chunk, one short chunk, exactly one full chunk, a full chunk plus one byte, and three full
  // chunks plus five bytes.
  for (const std::size_t length : {0u, 1u, 262'144u, 262'145u, 786'437u}) {
    SCOPED_TRACE(length);
    const auto content = patterned(length);
    // The extension is in capitals while the expected type is video/mp4, so its case must not
    // matter.
    const auto path = file_of("clip " + std::to_string(length) + ".MP4", content);

    auto shared = share_file_locally(engine_, path, "  Holiday Clip ");
    ASSERT_TRUE(shared) << shared.error().message();

    Manifest expected;
    expected.file_id = hex_digest(content);
    // The manifest keeps the title with its outer spaces and capitals. Only the words taken from
    // it for the index are trimmed and lowercased, as the names kw_holiday and kw_clip show.
    expected.title = "  Holiday Clip ";
    expected.mime = "video/mp4";
    expected.original_size = length;
    expected.chunk_size = 262'144;
    // A chunk id is the plain hash of that slice alone, and the file id the hash of the whole
    // content. With length 0 the loop does not run, and the manifest lists no chunks.
    for (std::size_t offset = 0; offset < length; offset += 262'144) {
      const auto slice = std::span(content).subspan(offset, std::min<std::size_t>(262'144, length - offset));
      expected.chunks.push_back(hex_digest(slice));
      EXPECT_EQ(stored_bytes(chunk_path(expected.chunks.back())), std::vector(slice.begin(), slice.end()));
    }
    EXPECT_EQ(shared->file_id, expected.file_id);
    EXPECT_EQ(shared->manifest, expected);
    EXPECT_EQ(shared->entry, (SearchEntry{expected.file_id, expected.title, "video/mp4", length}));
    EXPECT_EQ(stored_text(manifest_path(expected.file_id)), serialize_manifest(expected, JsonForm::Indented));
    EXPECT_NE(stored_text(data_dir_ / "index" / "kw_holiday.json").find(expected.file_id), std::string::npos);
    EXPECT_NE(stored_text(data_dir_ / "index" / "kw_clip.json").find(expected.file_id), std::string::npos);
  }
  // Chunks shared by several of the files above are stored once; the pieces of the hash
  // tree are no leftover files.
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "chunks")) stored += entry.path().extension() == ".bin";
  // Length 1 gives one chunk, 262,144 the first full one, 262,145 only its last byte, and 786,437
  // two more full chunks and the five-byte rest: 1 + 1 + 1 + 3 = 6.
  EXPECT_EQ(stored, 6u);
}

TEST_F(ShareLocallyTest, GivesTheIdsThatB3sumGives) {
  // From running b3sum by hand on the same bytes.
  auto whole = share_file_locally(engine_, file_of("a.bin", patterned(786'437)), "a");
  ASSERT_TRUE(whole) << whole.error().message();
  // The other tests compute expected ids with the same hash function as the code under test, so an
  // error in it would cancel out there. These fixed values would expose it.
  EXPECT_EQ(whole->file_id, "cc57404fb7a2d2fcc82a3581495424a1a675ef96f6daffe338bf899d96c69a03");
  ASSERT_EQ(whole->manifest.chunks.size(), 4u);
  EXPECT_EQ(whole->manifest.chunks[1], "149c7e110842308c477791c480763bf6a59108df26ef4197247e0b596a72d0f7");
  EXPECT_EQ(whole->manifest.chunks[3], "86f2d80abe9c3f7b4a1a57a8d1130fa8dc08c81604833ce1212dc039b010d9e4");

  auto empty = share_file_locally(engine_, file_of("empty.txt", {}), "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  // An empty file still has an id, the hash of no input, although it has no chunks.
  EXPECT_EQ(empty->file_id, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE(empty->manifest.chunks.empty());
  EXPECT_EQ(empty->manifest.mime, "text/plain");
}

TEST_F(ShareLocallyTest, TheManifestFileIsIndentedByTwoSpaces) {
  auto shared = share_file_locally(engine_, file_of("one", patterned(1)), "One");
  ASSERT_TRUE(shared) << shared.error().message();
  // The file is a single chunk, so the file id and the chunk id are the same hash. Its name has no
  // extension, which gives the general type application/octet-stream.
  const std::string id = hex_digest(patterned(1));
  EXPECT_EQ(stored_text(manifest_path(id)), "{\n  \"file_id\": \"" + id +
                                              "\",\n  \"title\": \"One\",\n  \"mime\": \"application/octet-stream\",\n"
                                              "  \"original_size\": 1,\n  \"chunk_size\": 262144,\n  \"chunks\": [\n    \"" +
                                              id + "\"\n  ]\n}");
}

TEST_F(ShareLocallyTest, RefusesFilesAboveTenGibibytesBeforeReadingThem) {
  // One byte more than 10 * 1024^3. The file also exceeds the quota, so getting the size text
  // shows that the size is checked first.
  EXPECT_EQ(error_of(sparse_file("huge.bin", 10'737'418'241)),
            "file too large: 10737418241 bytes (max 10737418240 bytes / 10 GB)");
  // The largest accepted size passes the size check and meets the quota.
  EXPECT_EQ(error_of(sparse_file("largest.bin", 10'737'418'240)),
            "quota exceeded: used=0 + file=10737418240 > quota=50000000");
}

TEST_F(ShareLocallyTest, TheQuotaCountsChunkAndManifestFilesAndAcceptsExactlyFull) {
  write_bytes(data_dir_ / "chunks" / "old.bin", patterned(1000));
  write_bytes(data_dir_ / "manifests" / "old.json", patterned(500));
  // Neither the index nor the downloads, nor anything below a sub-folder, counts.
  write_bytes(data_dir_ / "index" / "kw_old.json", patterned(300));
  write_bytes(data_dir_ / "downloads" / "old.mp4", patterned(300));
  fs::create_directory(data_dir_ / "chunks" / "nested");
  write_bytes(data_dir_ / "chunks" / "nested" / "old.bin", patterned(300));
  const auto path = file_of("file.bin", patterned(100));

  // 1,000 bytes of chunks and 500 of manifests are in use. With the 100 new bytes that makes
  // 1,600, one more than allowed.
  set_quota(1599);
  EXPECT_EQ(error_of(path), "quota exceeded: used=1500 + file=100 > quota=1599");
  // The quota is checked before anything is stored, so a refused share leaves no chunk behind.
  EXPECT_FALSE(fs::exists(chunk_path(hex_digest(patterned(100)))));

  set_quota(1600);
  // 1,600 is not above 1,600, so the share goes through. The check adds only the file's own
  // length: the manifest written for it is extra and is counted from the next share on.
  EXPECT_EQ(error_of(path), "(shared)");
}

TEST_F(ShareLocallyTest, AnExistingChunkFileIsLeftAsItIs) {
  const auto content = patterned(262'145);
  const auto first = hex_digest(std::span(content).first(262'144));
  const std::vector<std::uint8_t> stale{'s', 't', 'a', 'l', 'e'};
  // A file is placed under the first chunk's name with other content, so any rewrite of it would
  // be visible.
  write_bytes(chunk_path(first), stale);

  auto shared = share_file_locally(engine_, file_of("two.bin", content), "two");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->manifest.chunks.front(), first);
  // The name alone decides that a chunk is already stored; its content is neither compared nor
  // replaced. The missing second chunk, one byte long, is still written.
  EXPECT_EQ(stored_bytes(chunk_path(first)), stale);
  EXPECT_EQ(stored_bytes(chunk_path(shared->manifest.chunks.back())), std::vector<std::uint8_t>{content.back()});
}

TEST_F(ShareLocallyTest, SharingAgainRewritesTheManifestWithTheNewTitle) {
  const auto content = patterned(5000);
  auto first = share_file_locally(engine_, file_of("song.mp3", content), "old title");
  ASSERT_TRUE(first) << first.error().message();
  // Taken before the second share, so that an unchanged time proves that the chunk was not written
  // again.
  const auto chunk_written = fs::last_write_time(chunk_path(first->manifest.chunks.front()));

  // The same bytes under another file name give the same id, while title and type are taken anew
  // from this call and overwrite the earlier manifest.
  auto again = share_file_locally(engine_, file_of("song.flac", content), "new title");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->file_id, first->file_id);
  EXPECT_EQ(fs::last_write_time(chunk_path(first->manifest.chunks.front())), chunk_written);
  EXPECT_EQ(stored_text(manifest_path(first->file_id)), serialize_manifest(again->manifest, JsonForm::Indented));
  EXPECT_EQ(again->manifest.title, "new title");
  EXPECT_EQ(again->manifest.mime, "audio/flac");
  EXPECT_TRUE(fs::exists(data_dir_ / "index" / "kw_new.json"));
  // Words the new title lacks keep their old entry.
  EXPECT_TRUE(fs::exists(data_dir_ / "index" / "kw_old.json"));
}

TEST_F(ShareLocallyTest, ATitleWithoutWordsIndexesNothingButStillStores) {
  auto shared = share_file_locally(engine_, file_of("x.bin", patterned(10)), "!!!");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(fs::exists(manifest_path(shared->file_id)));
  EXPECT_TRUE(fs::is_empty(data_dir_ / "index"));
}

TEST_F(ShareLocallyTest, AFileThatGrowsWhileReadFails) {
  // Its metadata says 0 bytes, yet reading it yields more: the same as a file appended to
  // between its length being taken and its content being read.
  EXPECT_EQ(error_of("/proc/self/status"), "file changed while it was being read");
  // No manifest is written unless the whole file was read as expected, so a manifest on disk does
  // not describe a half-read file.
  EXPECT_TRUE(fs::is_empty(data_dir_ / "manifests"));
}

TEST_F(ShareLocallyTest, AFileCutShorterThanItsLengthFails) {
  const auto path = file_of("cut.bin", patterned(300'000));
  // Calls the chunk step directly with a length larger than the file, as if it had been cut after
  // being measured. The second chunk should have 137,856 bytes, but only 37,856 are there.
  auto stored = store_file_chunks(path, 400'000, data_dir_ / "chunks");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "file changed while it was being read");
}

TEST_F(ShareLocallyTest, ReportsEachFailureWithItsText) {
  EXPECT_EQ(error_of(root_ / "absent.bin"), "file does not exist");
  // A directory exists, so it passes the first check and fails later with the system's text.
  EXPECT_EQ(error_of(root_), std::error_code(EISDIR, std::generic_category()).message());

  // A chunk that cannot be written ends the share with the system's text.
  fs::remove_all(data_dir_ / "chunks");
  EXPECT_EQ(error_of(file_of("y.bin", patterned(10))), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_TRUE(fs::is_empty(data_dir_ / "manifests"));
}

TEST_F(ShareLocallyTest, ChunksThatFailToBeWrittenLeaveNoFileUnderAChunkName) {
  // Many chunks, so that every worker fails in the middle of its batch, and a short last one
  // that can be written.
  const auto content = patterned(12 * 262'144 + 10);
  // Written before the limit is in force, as the source file is itself far larger than the limit.
  const auto path = file_of("many.bin", content);
  {
    // Lies between the 10 bytes of the last chunk and the 262,144 of the others, so only the last
    // can be written. The block ends the limit before the folders are inspected and the share is
    // repeated.
    const test::FileSizeLimit limit(100'000);
    EXPECT_EQ(error_of(path), std::error_code(EFBIG, std::generic_category()).message());
  }
  // Whatever is left is whole and named after its content; nothing temporary stays.
  for (const auto& entry : fs::directory_iterator(data_dir_ / "chunks")) {
    const auto bytes = stored_bytes(entry.path());
    ASSERT_TRUE(bytes);
    // A chunk cut short would hash to something other than its name. This matters because an
    // existing name is taken as stored, so a partial file would stay there on the next share.
    EXPECT_EQ(entry.path().filename().string(), hex_digest(*bytes) + ".bin");
  }
  EXPECT_TRUE(fs::is_empty(data_dir_ / "manifests"));

  // Sharing again without the limit stores every chunk.
  auto shared = share_file_locally(engine_, path, "many");
  ASSERT_TRUE(shared) << shared.error().message();
  for (std::size_t i = 0; i < shared->manifest.chunks.size(); ++i) {
    const auto slice = std::span(content).subspan(i * 262'144, std::min<std::size_t>(262'144, content.size() - i * 262'144));
    EXPECT_EQ(stored_bytes(chunk_path(shared->manifest.chunks[i])), std::vector(slice.begin(), slice.end()));
  }
}

TEST_F(ShareLocallyTest, NeedsAStartedEngineWithAStorageFolder) {
  const auto path = file_of("z.bin", patterned(10));
  {
    // Each change holds the lock only within its own block, so it is released before the next
    // share starts on the same engine.
    std::lock_guard lock(engine_.lock);
    engine_.state.data_dir.reset();
  }
  EXPECT_EQ(error_of(path), "missing data_dir");
  {
    std::lock_guard lock(engine_.lock);
    engine_.state.started = false;
  }
  // The folder is still unset here, yet the error is about the engine: the started check comes
  // before the one for the folder.
  EXPECT_EQ(error_of(path), "engine not started");
}

}  // namespace
}  // namespace quibex::engine
