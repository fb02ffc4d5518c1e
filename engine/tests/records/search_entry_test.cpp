/*
 * Tests search entries singly and in lists: exact text when written, order and values when read
 * back, and refusal of a list with a bad element. Lists are read from a whole text and give a
 * result to be tested, while a single entry is read through a JsonReader that the caller owns, so
 * it can stand inside a larger document.
 */
#include "engine/records/search_entry.hpp"

#include "engine/records/json_reader.hpp"
#include "engine/tests/records/record_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using test::kChunkA;
using test::kEntryJson;
using test::kFileId;
using test::sample_entry;

// The two entries differ in every field, so a swap would show. The second adds a tab, which must
// be escaped, and the largest 64-bit size.
std::vector<SearchEntry> two_entries() {
  return {sample_entry(), SearchEntry{kChunkA, "tab\there", "video/mp4", 18446744073709551615u}};
}

TEST(SearchEntryRecord, CompactForms) {
  EXPECT_EQ(serialize_search_entry(sample_entry()), kEntryJson);
  const std::vector<SearchEntry> one = {sample_entry()};
  EXPECT_EQ(serialize_search_entries(one, JsonForm::Compact), "[" + kEntryJson + "]");
  // With no entries the two forms are the same text, without a line feed between the brackets.
  EXPECT_EQ(serialize_search_entries({}, JsonForm::Compact), "[]");
  EXPECT_EQ(serialize_search_entries({}, JsonForm::Indented), "[]");
}

TEST(SearchEntryRecord, IndentedListLayout) {
  const std::string expected = "[\n"
                               "  {\n"
                               "    \"file_id\": \"" + kFileId + "\",\n"
                               "    \"title\": \"abc\",\n"
                               "    \"mime\": \"text/plain\",\n"
                               "    \"size\": 3\n"
                               "  },\n"
                               "  {\n"
                               "    \"file_id\": \"" + kChunkA + "\",\n"
                               "    \"title\": \"tab\\there\",\n"
                               "    \"mime\": \"video/mp4\",\n"
                               "    \"size\": 18446744073709551615\n"
                               "  }\n"
                               "]";
  // Nested objects are indented by two more blanks per level, and the tab in the title appears as
  // a backslash and a t.
  EXPECT_EQ(serialize_search_entries(two_entries(), JsonForm::Indented), expected);
}

TEST(SearchEntryRecord, ListsRoundTripInOrder) {
  for (JsonForm form : {JsonForm::Compact, JsonForm::Indented}) {
    const auto read = deserialize_search_entries(serialize_search_entries(two_entries(), form));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, two_entries());
  }
  // Blanks inside and around an empty list are accepted, and the result is a successful read of no
  // entries, not an error.
  const auto empty = deserialize_search_entries(" [ ] ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(SearchEntryRecord, ElementsMayUseTheListForm) {
  // The first element is a bare list of the four values in field order, the second an object. Each
  // element chooses its own form, so one list may mix them.
  const auto read = deserialize_search_entries(R"([[")" + kFileId + R"(","abc","text/plain",3],)" + kEntryJson + "]");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<SearchEntry>{sample_entry(), sample_entry()}));
}

TEST(SearchEntryRecord, OneBadElementFailsTheWholeList) {
  const std::string lacking_size = R"({"file_id":"x","title":"t","mime":"m"})";
  // In the first case the bad element stands between two good ones; the reader must neither skip
  // it nor return the entries before it. The other cases fail at the list itself: its type, an
  // element that is null, a trailing comma and a missing end.
  const std::vector<test::RefusedCase> cases = {
      {"second of three lacks size", "[" + kEntryJson + "," + lacking_size + "," + kEntryJson + "]",
       "missing field `size`"},
      {"an object in place of the list", kEntryJson, "invalid type: an object, expected a list of search entries"},
      {"null element", "[" + kEntryJson + ",null]", "invalid type: null, expected a search entry"},
      {"comma before closing bracket", "[" + kEntryJson + ",]", "expected a value, found `]`"},
      {"list ends early", "[" + kEntryJson, "input ended, expected `,` or `]`"},
  };
  test::expect_refused(cases, deserialize_search_entries);
}

TEST(SearchEntryRecord, EntryIsReadAtTheReaderPosition) {
  const std::string input = kEntryJson + " , 7";
  JsonReader reader(input);
  // This overload returns the entry itself rather than a result. It stops after the entry and
  // leaves the rest of the input to the caller.
  EXPECT_EQ(deserialize_search_entry(reader), sample_entry());
  // The comma and the 7 are still unread, so finish() must throw; had the entry reader consumed
  // them, this would pass quietly.
  EXPECT_THROW(reader.finish(), JsonFault);
}

}  // namespace
}  // namespace quibex::engine
