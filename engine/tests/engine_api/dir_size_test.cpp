/*
 * Checks `dir_size` on real folders under a fresh temporary root: a missing folder measures zero,
 * only regular files directly inside are added up, and a path that cannot be listed gives the
 * system's error.
 */
#include "engine/engine_api/dir_size.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quibex::engine {
namespace {

namespace fs = std::filesystem;

class DirSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quibex-dir-size-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Access is restored from the top down, because the iterator must be able to open a folder
    // before it can enter it on its next step. Symlinks are skipped, since changing permissions
    // would follow them to their targets.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all);
    }
    fs::remove_all(root_);
  }

  static void put_bytes(const fs::path& path, std::size_t count) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(count, 'x');
  }

  fs::path root_;
};

TEST_F(DirSizeTest, AFolderThatCannotBeSeenMeasuresZero) {
  auto size = dir_size(root_ / "absent");
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 0u);
}

TEST_F(DirSizeTest, CountsOnlyTheFilesDirectlyInside) {
  const auto folder = root_ / "chunks";
  fs::create_directories(folder / "nested");
  put_bytes(folder / "a.bin", 1000);
  put_bytes(folder / "b.bin", 24);
  put_bytes(folder / "empty.bin", 0);
  put_bytes(folder / "nested" / "deep.bin", 5000);
  put_bytes(root_ / "outside.bin", 7000);
  fs::create_symlink(root_ / "outside.bin", folder / "link.bin");
  fs::create_directory_symlink(root_, folder / "link-to-folder");

  auto size = dir_size(folder);
  ASSERT_TRUE(size) << size.error().message();
  // 1,000 + 24 + 0 bytes; the nested file, both links and the file outside add nothing.
  EXPECT_EQ(*size, 1024u);
}

// A plain file where the folder should be has metadata but cannot be listed; permissions would
// show the same, but they do not bind the superuser that CI runs as.
TEST_F(DirSizeTest, AFolderThatCannotBeListedIsAnError) {
  const auto not_a_folder = root_ / "chunks";
  put_bytes(not_a_folder, 10);

  auto size = dir_size(not_a_folder);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), std::error_code(ENOTDIR, std::generic_category()).message());
}

}  // namespace
}  // namespace quibex::engine
