#pragma once
// Identifiers and records shared by the record tests.

#include "engine/records/manifest.hpp"
#include "engine/records/search_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quibex::engine::test {

inline const std::string kFileId = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline const std::string kChunkA = "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8";
inline const std::string kChunkB = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
inline const std::string kPeerId = "12D3KooWGRUVh2ZbqhUGtL8Kb5dn4n3NSz6Kgqn9xXNvYkDKVe4M";

// The manifest of a three-byte text file titled abc.
inline Manifest sample_manifest() { return {kFileId, "abc", "text/plain", 3, 262144, {kChunkA}}; }

inline SearchEntry sample_entry() { return {kFileId, "abc", "text/plain", 3}; }

// The sample entry as written, which the network-event and search-entry tests both embed.
inline const std::string kEntryJson = R"({"file_id":")" + kFileId + R"(","title":"abc","mime":"text/plain","size":3})";

// A refused input and a part of the error text it must give.
struct RefusedCase {
  const char* name;
  std::string input;
  std::string error_part;
};

template <class Read>
void expect_refused(const std::vector<RefusedCase>& cases, Read read) {
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.name);
    const auto result = read(refused.input);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(refused.error_part), std::string::npos) << result.error();
  }
}

// Each input reads as the record beside it.
template <class Record, class Read>
void expect_read(const std::vector<std::pair<std::string, Record>>& cases, Read read) {
  for (const auto& [input, record] : cases) {
    SCOPED_TRACE(input);
    const auto result = read(input);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, record);
  }
}

// Each record is written as exactly the text beside it, and that text reads back as the record.
template <class Record, class Write, class Read>
void expect_written_and_read(const std::vector<std::pair<Record, std::string>>& cases, Write write, Read read) {
  for (const auto& [record, text] : cases) {
    EXPECT_EQ(write(record), text);
    expect_read<Record>({{text, record}}, read);
  }
}

}  // namespace quibex::engine::test
