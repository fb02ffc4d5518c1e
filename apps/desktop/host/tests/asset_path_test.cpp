/*
 * Checks which request targets resolve to a file under the downloads folder, which reason is given
 * for the others, and how a content type follows from the extension. The fixture builds a real
 * directory tree with links for each test, because the answers depend on what is on disk.
 * `encoded` turns a path into the form of target that the resolver expects.
 */
#include "apps/desktop/host/asset_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quibex::desktop::host {
namespace {

namespace fs = std::filesystem;

// Slashes are encoded too, so an absolute path becomes one segment after the leading slash: "/a b"
// gives "/%2Fa%20b". Reading the bytes as unsigned keeps `isalnum` and the shift valid for
// non-ASCII text, where é in UTF-8 gives "%C3%A9".
std::string encoded(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xf];
    }
  }
  return out;
}

class AssetPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder, so tests of this fixture do not share a tree;
    // anything left there by an earlier run is cleared first.
    root_ = fs::temp_directory_path() / ("asset-path-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    downloads_ = root_ / "storage" / "downloads";
    fs::create_directories(downloads_ / "sub");
    write(downloads_ / "clip é 1.mp4");
    write(downloads_ / "sub" / "song.ogg");
    write(root_ / "secret.txt");
    // Three links for three cases: a file link that leaves downloads, a file link that stays
    // inside, and a directory link that leads out to the root.
    fs::create_symlink(root_ / "secret.txt", downloads_ / "out.txt");
    fs::create_symlink(downloads_ / "sub" / "song.ogg", downloads_ / "in.ogg");
    fs::create_symlink(root_, downloads_ / "up");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& file) { std::ofstream(file) << "bytes"; }

  fs::path root_;
  fs::path downloads_;
};

TEST_F(AssetPathTest, AdmitsRegularFilesInsideDownloadsOnly) {
  struct Case {
    std::string target;
    std::optional<fs::path> file;
    // Read only when `file` is empty, so rows that expect a file leave it out.
    AssetRefusal refusal = AssetRefusal::Forbidden;
  };
  // Links are judged by where they lead: "in.ogg" resolves to the song itself, while "out.txt" and
  // "up/secret.txt" are forbidden. A path with ".." is forbidden even though it ends inside
  // downloads. The downloads folder itself is forbidden, but a folder within it counts as not
  // found. The malformed rows cover a relative path, broken escapes, an encoded null byte, a bare
  // slash and a missing slash.
  const Case cases[] = {
      {encoded((downloads_ / "clip é 1.mp4").string()), downloads_ / "clip é 1.mp4"},
      {encoded((downloads_ / "sub" / "song.ogg").string()) + "?t=3", downloads_ / "sub" / "song.ogg"},
      {encoded((downloads_ / "in.ogg").string()), downloads_ / "sub" / "song.ogg"},
      {encoded((downloads_ / "out.txt").string()), std::nullopt, AssetRefusal::Forbidden},
      {encoded((downloads_ / "up" / "secret.txt").string()), std::nullopt, AssetRefusal::Forbidden},
      {encoded((downloads_ / ".." / "downloads" / "sub" / "song.ogg").string()), std::nullopt, AssetRefusal::Forbidden},
      {encoded((root_ / "secret.txt").string()), std::nullopt, AssetRefusal::Forbidden},
      {encoded(downloads_.string()), std::nullopt, AssetRefusal::Forbidden},
      {encoded((downloads_ / "sub").string()), std::nullopt, AssetRefusal::NotFound},
      {encoded((downloads_ / "missing.mp4").string()), std::nullopt, AssetRefusal::NotFound},
      {encoded("relative/clip.mp4"), std::nullopt, AssetRefusal::Malformed},
      {"/%2", std::nullopt, AssetRefusal::Malformed},
      {"/%zz", std::nullopt, AssetRefusal::Malformed},
      {"/%2Fetc%00", std::nullopt, AssetRefusal::Malformed},
      {"/", std::nullopt, AssetRefusal::Malformed},
      {"no-slash", std::nullopt, AssetRefusal::Malformed},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_asset_path(c.target, downloads_);
    if (c.file) {
      ASSERT_TRUE(resolved.has_value()) << c.target;
      // The expected path is made canonical as well, since the temporary folder may itself be
      // reached through a link.
      EXPECT_EQ(*resolved, fs::canonical(*c.file)) << c.target;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.target;
      EXPECT_EQ(resolved.error(), c.refusal) << c.target;
    }
  }
}

// "secret.txt" still exists, so the refusal comes from the absent downloads folder and not from a
// missing file.
TEST_F(AssetPathTest, RefusesEverythingWhileDownloadsDoesNotExist) {
  fs::remove_all(downloads_);
  const auto resolved = resolve_asset_path(encoded((root_ / "secret.txt").string()), downloads_);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), AssetRefusal::Forbidden);
}

// A path without an extension falls back to the general binary type.
TEST(AssetContentType, ByExtensionInAnyCase) {
  EXPECT_EQ(asset_content_type("/a/b.WAV"), "audio/wav");
  EXPECT_EQ(asset_content_type("/a/b.mp4"), "video/mp4");
  EXPECT_EQ(asset_content_type("/a/b.pdf"), "application/pdf");
  EXPECT_EQ(asset_content_type("/a/b"), "application/octet-stream");
}

}  // namespace
}  // namespace quibex::desktop::host
