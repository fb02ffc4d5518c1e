// Files staged under temporary names and renamed into place by one commit, or batch by batch.
#include "engine/staged_files.hpp"
#include "engine/staged_in_batches.hpp"

#include "engine/read_whole_file.hpp"
#include "engine/tests/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace quibex::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives each test an empty folder of its own, so that a check can compare the whole folder content
// and notice leftovers as well as missing files.
class StagedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("quibex-staged-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Every file in the folder by name, with its bytes.
  std::map<std::string, Bytes> folder_content() const {
    std::map<std::string, Bytes> content;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      auto bytes = read_whole_file(entry.path());
      // An unreadable file stays in the map with empty bytes, so checks on names and counts still
      // see it.
      content[entry.path().filename().string()] = bytes ? std::move(bytes).value() : Bytes{};
    }
    return content;
  }
  void write(const std::string& name, const Bytes& bytes) const {
    // The stream is a temporary: it is flushed and closed when the statement ends, so the bytes
    // are in the file for the next step.
    std::ofstream(folder_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  }

  fs::path folder_;
};

const Bytes kA{'a', 'a'};
const Bytes kB{'b'};
const Bytes kEmpty{};

TEST_F(StagedFilesTest, NoFileHasItsFinalNameBeforeTheCommitAndEachHasItsBytesAfter) {
  StagedFiles staged(folder_);
  ASSERT_TRUE(staged.stage("a.bin", kA));
  ASSERT_TRUE(staged.stage("b.bin", kB));
  ASSERT_TRUE(staged.stage("empty.bin", kEmpty));
  EXPECT_EQ(staged.size(), 3u);
  for (const auto& [name, bytes] : folder_content()) EXPECT_NE(name.find(".tmp."), std::string::npos) << name;
  // The loop above would also pass on an empty folder; this count shows that staging had already
  // written three files.
  EXPECT_EQ(folder_content().size(), 3u);

  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(staged.size(), 0u);
  EXPECT_EQ(folder_content(), (std::map<std::string, Bytes>{{"a.bin", kA}, {"b.bin", kB}, {"empty.bin", kEmpty}}));
}

TEST_F(StagedFilesTest, BatchesGetTheirNamesAsTheyFillAndTheRestAtTheEndEitherWay) {
  // Three more than one commit takes, so that there is both a full batch and a remainder.
  const std::size_t count = kStagedChunksPerCommit + 3;
  const auto name = [](std::size_t i) { return std::to_string(i) + ".bin"; };
  // Counts only files with a final name and the right bytes. When this equals the folder's size,
  // no temporary file is left.
  const auto named = [&] {
    std::size_t found = 0;
    for (const auto& [file, bytes] : folder_content()) {
      if (file.find(".tmp.") == std::string::npos && bytes == kA) ++found;
    }
    return found;
  };
  {
    StagedInBatches staged(folder_);
    for (std::size_t i = 0; i < count; ++i) staged.stage(name(i), kA);
    staged.finish();
    // Checked while the object is still alive, so the remainder got its names from finish() and
    // not from the destructor.
    EXPECT_EQ(named(), count);
    EXPECT_EQ(folder_content().size(), count);
  }
  // The second half reuses the names from 0 on, so files left from the first would be counted as
  // its own.
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  {
    // A caller that ends without finishing keeps what it staged too.
    StagedInBatches staged(folder_);
    for (std::size_t i = 0; i < 3; ++i) staged.stage(name(i), kA);
  }
  EXPECT_EQ(named(), 3u);
  EXPECT_EQ(folder_content().size(), 3u);
}

TEST_F(StagedFilesTest, AFileThatReachedItsFinalNameMeanwhileIsLeftAsItIs) {
  StagedFiles staged(folder_);
  ASSERT_TRUE(staged.stage("a.bin", kA));
  ASSERT_TRUE(staged.stage("b.bin", kB));
  const Bytes other{'o', 't', 'h', 'e', 'r'};
  // Takes the final name between stage and commit, with bytes that differ from the staged ones so
  // that an overwrite would show.
  write("a.bin", other);

  // A name already taken does not fail the commit. The comparison of the whole folder also shows
  // that the staged copy of a.bin is gone.
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(folder_content(), (std::map<std::string, Bytes>{{"a.bin", other}, {"b.bin", kB}}));
}

TEST_F(StagedFilesTest, WhatWasNotCommittedLeavesNothingBehind) {
  {
    // Leaving the block without a commit discards the files, unlike StagedInBatches, whose
    // destructor keeps them.
    StagedFiles staged(folder_);
    ASSERT_TRUE(staged.stage("a.bin", kA));
    ASSERT_TRUE(staged.stage("b.bin", kB));
  }
  EXPECT_TRUE(folder_content().empty());
}

TEST_F(StagedFilesTest, AWriteThatFailsInTheMiddleOfABatchLeavesOnlyTheWholeFiles) {
  StagedFiles staged(folder_);
  const Bytes large(4096, 'x');
  {
    // The limit lies between the small files of one and two bytes and the large one of 4096, so
    // just the large write fails. It ends with the block, before the commit.
    const test::FileSizeLimit limit(1000);
    ASSERT_TRUE(staged.stage("a.bin", kA));
    auto failed = staged.stage("large.bin", large);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), std::error_code(EFBIG, std::generic_category()).message());
    // Staging still works after a failure, and the commit then names the files whose stage
    // succeeded.
    ASSERT_TRUE(staged.stage("b.bin", kB));
  }
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(folder_content(), (std::map<std::string, Bytes>{{"a.bin", kA}, {"b.bin", kB}}));
}

TEST_F(StagedFilesTest, AFolderThatCannotBeOpenedFailsTheStageWithItsText) {
  // Constructing on a missing folder reports nothing; the error comes from the first stage.
  StagedFiles staged(folder_ / "absent");
  auto failed = staged.stage("a.bin", kA);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::error_code(ENOENT, std::generic_category()).message());
  // Nothing staged, nothing to wait for.
  EXPECT_TRUE(staged.commit());
}

}  // namespace
}  // namespace quibex::engine
