/*
 * Runs a removal that edits a list of search entries in place, first over a table of before and
 * after lists, then with an element of the list itself as the entry to remove. One helper builds
 * the entries from a single character repeated to a 64-character id, so two entries belong to the
 * same file exactly when their characters match.
 */
#include "engine/engine_api/remove_entries_for_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

SearchEntry listed(char id, std::string title) { return {std::string(64, id), std::move(title), "text/plain", 1}; }

struct RemoveCase {
  const char* name;
  std::vector<SearchEntry> before;
  SearchEntry entry;
  std::vector<SearchEntry> after;
};

TEST(RemoveEntriesForFile, RemovesEveryEntryOfTheFileAndKeepsTheOrderOfTheRest) {
  const std::vector<RemoveCase> cases = {
      {"empty list", {}, listed('a', "a"), {}},
      {"no entry of the file", {listed('b', "b"), listed('c', "c")}, listed('a', "a"), {listed('b', "b"), listed('c', "c")}},
      // Matching is by file_id alone: the titles differ.
      {"several entries of the file among others",
       {listed('a', "old"), listed('b', "b"), listed('a', "older"), listed('c', "c"), listed('a', "oldest")},
       listed('a', "new"),
       {listed('b', "b"), listed('c', "c")}},
      {"only entries of the file", {listed('a', "x"), listed('a', "y")}, listed('a', "z"), {}},
  };
  // Copied, not referenced: the call changes before, and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries_for_file(c.before, c.entry);
    EXPECT_EQ(c.before, c.after);
  }
}

TEST(RemoveEntriesForFile, EntryMayBeAnElementOfTheList) {
  std::vector<SearchEntry> entries = {listed('b', "b"), listed('a', "a1"), listed('c', "c"), listed('a', "a2")};
  // The argument lives inside the vector, so shifting elements can change it during the removal:
  // once a1 is gone, c sits at index 1, yet a2 still has to go.
  remove_entries_for_file(entries, entries[1]);
  EXPECT_EQ(entries, (std::vector<SearchEntry>{listed('b', "b"), listed('c', "c")}));
}

}  // namespace
}  // namespace quibex::engine
