// Searching on real engines, with the keyword records it reads held by real nodes on 127.0.0.1.
#include "engine/engine_api/engine_handle.hpp"

#include "common/log_capture.hpp"
#include "engine/engine_api/search_keyword_records.hpp"
#include "engine/log_targets.hpp"
#include "engine/records/search_entry.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

using p2p::test::bytes_of;

// The digit alone decides which file an entry belongs to. Titles, types and sizes can then vary
// freely between entries of one file.
SearchEntry entry(char id_digit, std::string title, std::string mime = "video/mp4", std::uint64_t size = 1000) {
  return SearchEntry{std::string(64, id_digit), std::move(title), std::move(mime), size};
}

std::vector<std::string> titles(const std::vector<SearchEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& found : entries) out.push_back(found.title);
  return out;
}

// Takes a string and not a char so that a character of several UTF-8 bytes can be repeated whole:
// 501 times the two bytes C3 A9 is 501 characters in 1,002 bytes.
std::string repeated(const std::string& character, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += character;
  return out;
}

class SearchTest : public EnginesAndNodesTest {
 protected:
  // The lookup given to the handle finds no setting, and the engine is left unstarted, so a search
  // has to stop at the started check.
  EngineHandle unstarted_engine() {
    EngineHandle handle([](const char*) -> std::optional<std::string> { return std::nullopt; });
    engines_.push_back(handle);
    return handle;
  }

  // Writes the record straight to a node under "kw:" plus the word, without going through a share.
  // The tests thereby control the order, the repeats and the content of each record.
  void put_keyword(const RunningNode& node, const std::string& word, const std::vector<SearchEntry>& entries) {
    put_record(node, "kw:" + word, serialize_search_entries(entries, JsonForm::Compact));
  }
};

// The limit counts characters, not bytes, and is tested before any engine state. The last case has
// no words at all and still gets the engine error, so the engine check also comes before an empty
// result is returned.
TEST_F(SearchTest, TheQueryLengthIsCheckedFirstThenTheEngine) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::string too_long = "query too long (max 500 characters)";
  const std::vector<Case> cases = {
      {repeated("a", 501), too_long},
      {repeated("\xC3\xA9", 501), too_long},
      {repeated("a", 500), "engine not started"},
      // 600 bytes, 300 characters.
      {repeated("\xC3\xA9", 300), "engine not started"},
      {"!!! ... ,,,", "engine not started"},
  };
  auto unstarted = unstarted_engine();
  for (const auto& c : cases) {
    auto found = unstarted.search(c.query);
    ASSERT_FALSE(found) << c.query.size();
    EXPECT_EQ(found.error().message(), c.error) << c.query.size();
  }

  // This engine was started and then lost its node, so it passes the started check and fails one
  // step later with a different text. An overlong query is still refused first.
  auto stopped = started_engine("stopped");
  stopped.shut_down_for_tests();
  auto after = stopped.search("holiday");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "dht not started");
  auto long_after = stopped.search(repeated("a", 501));
  ASSERT_FALSE(long_after);
  EXPECT_EQ(long_after.error().message(), too_long);
}

TEST_F(SearchTest, QueriesWithoutWordsFindNothingAndLongOnesAreAccepted) {
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // The only record in the network. It serves the query at the limit further down; the queries in
  // the loop must not reach it.
  put_keyword(seed, "a", {entry('1', "a file")});

  // The last query is 300 two-byte characters. It passes the length limit and finds nothing, since
  // no record was put for it.
  for (const std::string& query : {std::string("!!! ... ,,,"), std::string(), std::string("   "),
                                   repeated("\xC3\xA9", 300)}) {
    auto found = handle.search(query);
    ASSERT_TRUE(found) << query << ": " << found.error().chain();
    EXPECT_TRUE(found->empty()) << query;
  }

  // Exactly 500 characters, its one word being "a".
  auto at_limit = handle.search("a" + repeated(" ", 499));
  // One letter and 499 spaces make 500 characters: the length is taken from the query as written,
  // before the spaces are dropped.
  ASSERT_TRUE(at_limit) << at_limit.error().chain();
  EXPECT_EQ(titles(*at_limit), std::vector<std::string>{"a file"});
}

TEST_F(SearchTest, RecordsOfAnotherNodeAreJoinedOncePerFileAndSortedByTitle) {
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // Newest first, as the share writes them. File 3 is listed under both words, and twice
  // under "holiday": the entry kept comes from "beach" (first in byte order), and the
  // entries of "holiday" that repeat a file are dropped.
  put_keyword(seed, "holiday", {entry('5', "cherry holiday"), entry('3', "holiday in the sun", "image/png", 7),
                                entry('4', "\xC3\x84pfel holiday"), entry('3', "old title"), entry('6', "banana holiday")});
  // File 3 has its own type and size here, so the expected list shows that the whole entry comes
  // from this record and not just the title.
  put_keyword(seed, "beach", {entry('1', "apple beach"), entry('3', "Banana beach", "video/webm", 42),
                              entry('2', "BANANA HOLIDAY")});

  // Case, punctuation and word order make no difference to the result. No record was put for "and"
  // or "sea", and a word without a record adds nothing and is no error.
  for (const std::string& query : {std::string("Holiday BEACH"), std::string("beach, holiday! and sea")}) {
    auto found = handle.search(query);
    ASSERT_TRUE(found) << query << ": " << found.error().chain();
    // "banana holiday" and "BANANA HOLIDAY" differ only in case: collected order ("beach" first).
    const std::vector<SearchEntry> expected = {
        entry('1', "apple beach"),       entry('3', "Banana beach", "video/webm", 42), entry('2', "BANANA HOLIDAY"),
        entry('6', "banana holiday"),    entry('5', "cherry holiday"),
        entry('4', "\xC3\x84pfel holiday"),
    };
    // Titles compare without regard to case, so "Banana beach" comes before "BANANA HOLIDAY". The
    // title starting with the bytes C3 84 comes after "cherry holiday" and not beside "apple
    // beach": accented letters are not sorted with their base letter.
    EXPECT_EQ(*found, expected) << query;
  }
}

TEST_F(SearchTest, OnlyTheFirstTwentyWordsAreLookedUp) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // In sorted order t is the 20th letter and u the 21st, so these two records lie on either side
  // of the cut.
  put_keyword(seed, "t", {entry('1', "twentieth")});
  put_keyword(seed, "u", {entry('2', "twenty-first")});

  // Given out of order: the cut keeps the smallest words, not the first ones written.
  auto found = handle.search("u t s r q p o n m l k j i h g f e d c b a");
  ASSERT_TRUE(found) << found.error().chain();
  // The query begins with u, so keeping the first twenty words as written would find
  // "twenty-first" and lose only a.
  EXPECT_EQ(titles(*found), std::vector<std::string>{"twentieth"});
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[search] query has 21 tokens, truncating to 20"));

  auto twenty = handle.search("t s r q p o n m l k j i h g f e d c b a");
  ASSERT_TRUE(twenty) << twenty.error().chain();
  // The capture still holds the line from the first query, so a count of one means that exactly
  // twenty words caused no further warning.
  EXPECT_EQ(lines_with(capture, log_target::kEngineApi, "truncating").size(), 1u);
}

TEST_F(SearchTest, ARecordThatIsNotAListOfEntriesIsWarnedAndSkipped) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  put_record(seed, "kw:broken", "not json");
  // Well-formed JSON, but the object lacks two fields. Such a record is handled like text that
  // does not parse at all, with the same warning.
  put_record(seed, "kw:partial", R"([{"file_id": "x", "title": "no mime or size"}])");
  put_keyword(seed, "fine", {entry('1', "fine broken partial")});

  auto found = handle.search("broken fine partial");
  ASSERT_TRUE(found) << found.error().chain();
  // One bad record costs only its own word: the entry of "fine" is still returned.
  EXPECT_EQ(titles(*found), std::vector<std::string>{"fine broken partial"});
  for (const std::string word : {"broken", "partial"}) {
    const auto warned =
        lines_with(capture, log_target::kEngineApi, "[engine] invalid JSON in search result for '" + word + "': ");
    ASSERT_EQ(warned.size(), 1u) << word;
    // Some reason must follow the colon, but its wording is left open.
    EXPECT_GT(warned[0].size(), ("[engine] invalid JSON in search result for '" + word + "': ").size()) << word;
  }
}

TEST_F(SearchTest, AReadThatFailsFailsTheWholeSearch) {
  auto node = start("closed");
  // The client is copied out before the nodes stop, so the read can still be asked for and then
  // fails on the closed loop.
  const auto client = node.node.client;
  stop_started_nodes();

  // Calls the record reader directly, because a search on an engine without its node ends before
  // any read. Unlike a malformed record, a failed read is not skipped: it ends the search with its
  // own error.
  auto found = run(search_keyword_records(client, {"apple", "banana"}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "network loop closed");
}

TEST_F(SearchTest, WhatOneEngineSharesAnotherFinds) {
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  auto finder = started_engine("finder", {&seed});
  write_file(root_ / "clip.mp4", {1, 2, 3});
  write_file(root_ / "song.mp3", {4, 5, 6});
  auto clip = sharer.share_file((root_ / "clip.mp4").string(), "holiday clip");
  ASSERT_TRUE(clip) << clip.error().chain();
  auto song = sharer.share_file((root_ / "song.mp3").string(), "Beach Holiday");
  ASSERT_TRUE(song) << song.error().chain();

  auto found = finder.search("HOLIDAY");
  ASSERT_TRUE(found) << found.error().chain();
  // The song was shared second but sorts first by title. Both ids are the ones share_file
  // returned, the types follow the file extensions, and the size is the three bytes written to
  // each file.
  const std::vector<SearchEntry> expected = {{*song, "Beach Holiday", "audio/mpeg", 3},
                                             {*clip, "holiday clip", "video/mp4", 3}};
  EXPECT_EQ(*found, expected);
}

}  // namespace
}  // namespace quibex::engine::test
