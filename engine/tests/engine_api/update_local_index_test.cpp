/*
 * Checks update_local_index(), which files a search entry under each word of its title, one JSON
 * list per word. The tests prepare an index folder, run the update and read the lists back from
 * disk, covering order, replacement, the length limit and damaged files. The failure tests use a
 * title of three words whose second word fails, so the lists on either side show where the update
 * stopped. One of them lowers the process's file size limit to make a write fail.
 */
#include "engine/engine_api/update_local_index.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

namespace fs = std::filesystem;

// The file id is one character repeated 64 times, so two entries made with the same character are
// the same file whatever their titles.
SearchEntry index_entry(char id, std::string title) {
  return {std::string(64, id), std::move(title), "video/mp4", 1000};
}

// A file that cannot be opened reads as empty text. In listed() that fails to parse, so a missing
// list is reported there.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening truncates, so old content is replaced, and the stream is closed on return, before the
// code under test reads the file.
void put_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh storage folder per test; the index folder inside it does not exist yet.
class LocalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quibex-index-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    // Two levels below the root and neither created, so the update has to make the parent folder
    // as well.
    index_ = root_ / "storage" / "index";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path word_path(const std::string& word) const { return index_ / ("kw_" + word + ".json"); }

  // A list that does not parse fails the test but does not end it; an empty list is returned so
  // that the error is not dereferenced.
  std::vector<SearchEntry> listed(const std::string& word) const {
    auto entries = deserialize_search_entries(file_text(word_path(word)));
    EXPECT_TRUE(entries) << word << ": " << entries.error();
    return entries ? *entries : std::vector<SearchEntry>{};
  }

  // Puts a list on disk without going through the update, so a test can start from states the
  // update would not leave behind, such as one file listed twice.
  void write_list(const std::string& word, const std::vector<SearchEntry>& entries) const {
    fs::create_directories(index_);
    put_text(word_path(word), serialize_search_entries(entries, JsonForm::Indented));
  }

  // Takes in whatever is in the folder, so a leftover temporary file shows up as an extra name.
  // The iterator throws if the folder does not exist. A set is used because directory order is
  // unspecified.
  std::set<std::string> names_in_index() const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(index_)) names.insert(item.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path index_;
};

TEST_F(LocalIndexTest, WritesAnIndentedOneEntryFilePerWord) {
  const auto entry = index_entry('a', "Beta alpha, GAMMA");
  ASSERT_TRUE(update_local_index(index_, entry));
  EXPECT_EQ(names_in_index(), (std::set<std::string>{"kw_alpha.json", "kw_beta.json", "kw_gamma.json"}));
  // Fixes the exact bytes: two-space indent, this field order, no newline at the end. The title
  // keeps its original case and punctuation; only the words in the file names are lower-cased.
  const std::string expected = "[\n"
                               "  {\n"
                               "    \"file_id\": \"" + entry.file_id + "\",\n"
                               "    \"title\": \"Beta alpha, GAMMA\",\n"
                               "    \"mime\": \"video/mp4\",\n"
                               "    \"size\": 1000\n"
                               "  }\n"
                               "]";
  for (const char* word : {"alpha", "beta", "gamma"}) EXPECT_EQ(file_text(word_path(word)), expected) << word;
}

TEST_F(LocalIndexTest, TitleWithoutWordsOnlyCreatesTheFolder) {
  ASSERT_TRUE(update_local_index(index_, index_entry('a', " -- !? ")));
  // Must come before names_in_index(), which would throw on a missing folder.
  ASSERT_TRUE(fs::is_directory(index_));
  EXPECT_TRUE(names_in_index().empty());
}

TEST_F(LocalIndexTest, RepeatedWordIsWrittenOnce) {
  const auto entry = index_entry('a', "Live Live Live");
  ASSERT_TRUE(update_local_index(index_, entry));
  EXPECT_EQ(names_in_index(), (std::set<std::string>{"kw_live.json"}));
  EXPECT_EQ(listed("live"), (std::vector<SearchEntry>{entry}));
}

TEST_F(LocalIndexTest, NewestEntryComesFirstAndAFileIsListedOnce) {
  const auto a = index_entry('a', "song");
  const auto b = index_entry('b', "song");
  ASSERT_TRUE(update_local_index(index_, a));
  ASSERT_TRUE(update_local_index(index_, b));
  EXPECT_EQ(listed("song"), (std::vector<SearchEntry>{b, a}));
  // Shared again under a new title, the file moves to the front with the new entry.
  const auto renamed = index_entry('a', "Song remix");
  // The list goes from b, a to renamed, b. The old entry is dropped because its file id matches,
  // although its title differs.
  ASSERT_TRUE(update_local_index(index_, renamed));
  EXPECT_EQ(listed("song"), (std::vector<SearchEntry>{renamed, b}));
  EXPECT_EQ(listed("remix"), (std::vector<SearchEntry>{renamed}));
}

TEST_F(LocalIndexTest, FullListGainsTheNewEntryAndLosesItsLast) {
  std::vector<SearchEntry> old;
  // The ids run from '0' (48) to 'a' (97), all different. The new entry's '~' (126) is outside
  // that range, so no old entry is dropped as the same file and only the length limit can remove
  // one.
  for (int i = 0; i < 50; ++i) old.push_back(index_entry(static_cast<char>('0' + i), "song " + std::to_string(i)));
  write_list("song", old);
  const auto entry = index_entry('~', "song");
  ASSERT_TRUE(update_local_index(index_, entry));
  std::vector<SearchEntry> expected = {entry};
  // One new entry and the first 49 old ones keep the list at 50; "song 49", the last, falls off.
  expected.insert(expected.end(), old.begin(), old.begin() + 49);
  EXPECT_EQ(listed("song"), expected);
}

TEST_F(LocalIndexTest, EarlierEntriesOfTheSameFileAreReplacedByOneAtTheFront) {
  const auto b = index_entry('b', "song b");
  const auto c = index_entry('c', "song c");
  // File a appears twice, apart from each other, so removing only the first match would leave one
  // behind. The other two must keep their order.
  write_list("song", {b, index_entry('a', "song old"), c, index_entry('a', "song older")});
  const auto entry = index_entry('a', "song new");
  ASSERT_TRUE(update_local_index(index_, entry));
  EXPECT_EQ(listed("song"), (std::vector<SearchEntry>{entry, b, c}));
}

TEST_F(LocalIndexTest, FileWithoutAValidListIsReplacedAfterAWarning) {
  // Each fails at a different depth: text that is not JSON, an empty file, an object where a list
  // belongs, a list item that is not an object, and an entry with fields missing.
  const std::vector<std::string> contents = {"not json", "", "{}", "[1]", "[{\"file_id\":\"x\"}]"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    // Clears the valid list that the round before left in place.
    fs::remove_all(index_);
    fs::create_directories(index_);
    put_text(word_path("song"), content);
    // The reader's own error is kept to build the expected warning, so the test does not depend on
    // the reader's wording.
    const auto reader_error = deserialize_search_entries(content);
    ASSERT_FALSE(reader_error);

    // Capturing starts after the preparation, so the one expected line must come from the update
    // or from reading its result.
    log::ScopedCapture capture;
    const auto entry = index_entry('a', "Song");
    ASSERT_TRUE(update_local_index(index_, entry));
    EXPECT_EQ(listed("song"), (std::vector<SearchEntry>{entry}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, log_target::kEngineApi);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "[engine] invalid JSON in local index 'song': " + reader_error.error());
  }
}

TEST_F(LocalIndexTest, WordsTooLongForAFileNameAreSkipped) {
  // The longest word whose file and temporary file both fit in a 255-byte name, and one more.
  const std::string longest(221, 'a');
  const std::string too_long(222, 'b');
  const auto entry = index_entry('a', longest + " " + too_long + " short");
  // Skipping a word is not a failure: the update succeeds and the remaining words still get their
  // files.
  ASSERT_TRUE(update_local_index(index_, entry));
  EXPECT_EQ(names_in_index(), (std::set<std::string>{"kw_" + longest + ".json", "kw_short.json"}));
  EXPECT_EQ(listed(longest), (std::vector<SearchEntry>{entry}));
}

TEST_F(LocalIndexTest, FolderThatCannotBeCreatedFailsWithTheSystemText) {
  put_text(root_ / "plain-file", "x");
  // The path runs through a plain file, so creating the folder fails with the system's "not a
  // directory" error.
  const auto updated = update_local_index(root_ / "plain-file" / "index", index_entry('a', "song"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

// A title of three words whose second word's file cannot be updated.
class LocalIndexFailureTest : public LocalIndexTest {
 protected:
  void SetUp() override {
    LocalIndexTest::SetUp();
    // With an entry already in place, an update of this list shows as a second entry in front of
    // the old one.
    write_list("alpha", {previous_});
  }

  // The first word's file is updated, the third word's file is never written.
  void expect_stopped_after_first_word() {
    EXPECT_EQ(listed("alpha"), (std::vector<SearchEntry>{entry_, previous_}));
    EXPECT_FALSE(fs::exists(word_path("gamma")));
  }

  const SearchEntry previous_ = index_entry('p', "alpha");
  // Words are handled in sorted order, not title order: alpha, then beta, then gamma. That makes
  // beta the second word and gamma the one not reached.
  const SearchEntry entry_ = index_entry('a', "gamma beta alpha");
};

TEST_F(LocalIndexFailureTest, FileThatCannotBeReadEndsTheUpdate) {
  // A folder under the list's name makes reading fail for any user, root included. Unlike invalid
  // JSON, which is replaced after a warning, a failed read ends the update.
  fs::create_directories(word_path("beta"));
  const auto updated = update_local_index(index_, entry_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), std::make_error_code(std::errc::is_a_directory).message());
  expect_stopped_after_first_word();
}

// Lowers the largest file this process may write for its lifetime; a write past it fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is restored before the signal handler; the other way round, a write between the two
  // calls could still raise SIGXFSZ and end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the limit and handler a second time, perhaps while the first object is
  // still meant to hold them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(LocalIndexFailureTest, FailedWriteEndsTheUpdateAndLeavesTheOldFile) {
  std::vector<SearchEntry> many;
  // The ids run from 'b' to 'u', so none equals the new entry's 'a' and the rewritten list would
  // grow to twenty-one.
  for (int i = 0; i < 20; ++i) many.push_back(index_entry(static_cast<char>('b' + i), "beta"));
  write_list("beta", many);
  const auto beta_before = file_text(word_path("beta"));
  // Room for the first word's two entries, not for the second word's twenty-one.
  ASSERT_GT(beta_before.size(), 1024u);
  // Declared outside the block so that the result outlives the limit, which must be gone before
  // the checks, as it applies to the whole process.
  EngineResult<void> updated;
  {
    FileSizeLimit limit(1024);
    updated = update_local_index(index_, entry_);
  }
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), std::make_error_code(std::errc::file_too_large).message());
  expect_stopped_after_first_word();
  // The old list must survive byte for byte: the new one goes to a temporary file first, so a
  // failed write does not touch it.
  EXPECT_EQ(file_text(word_path("beta")), beta_before);
  // The temporary file of the failed write is gone.
  EXPECT_EQ(names_in_index(), (std::set<std::string>{"kw_alpha.json", "kw_beta.json"}));
}

}  // namespace
}  // namespace quibex::engine
