/*
 * Fixes the exact text of what the page and the log receive: engine status, upload progress, JSON
 * strings and the optional text of the start line. Whole strings are compared, so key order,
 * spacing and escaping all count.
 */
#include "apps/desktop/commands/debug_text.hpp"
#include "apps/desktop/commands/page_records.hpp"

#include <gtest/gtest.h>

namespace quibex::desktop::test {
namespace {

TEST(PageRecords, AStartedEnginesStatusInKeyOrder) {
  engine::EngineInfo info;
  info.started = true;
  info.peer_id = "12D3KooW";
  info.listen_addrs = {"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"};
  info.storage_used_bytes = 42;
  // The largest 64-bit value, 2^64 - 1. A detour through a double would round it, so its digits
  // must come out unchanged.
  info.storage_quota_bytes = 18446744073709551615u;
  info.data_dir = "C:\\data \"q\"";
  info.privacy_mode = engine::PrivacyMode::Tor;
  info.tor_connected = true;
  EXPECT_EQ(serialize_engine_status(info),
            R"({"started":true,"peer_id":"12D3KooW","listen_addrs":["/ip4/127.0.0.1/tcp/1","/ip4/10.0.0.1/tcp/1"],)"
            R"("storage_used_bytes":42,"storage_quota_bytes":18446744073709551615,"data_dir":"C:\\data \"q\"",)"
            R"("privacy_mode":"tor","tor_connected":true})");
  info.privacy_mode = engine::PrivacyMode::RelayOnly;
  EXPECT_NE(serialize_engine_status(info).find(R"("privacy_mode":"relay_only")"), std::string::npos);
}

TEST(PageRecords, ProgressAndTextPayloads) {
  EXPECT_EQ(serialize_upload_progress("u\"1", "publishing", 80),
            R"({"id":"u\"1","phase":"publishing","current":80,"total":100,"progress":80})");
  EXPECT_EQ(json_string("line\nwith é"), "\"line\\nwith é\"");
}

TEST(DebugText, TheStorageFolderAsTheStartLineShowsIt) {
  // A missing text and an empty one must look different. Control characters without a short escape
  // appear as hex in braces, while `ë` and the apostrophe stay as they are.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "None"},
      {"", "Some(\"\")"},
      {"C:\\Users\\zoë", "Some(\"C:\\\\Users\\\\zoë\")"},
      {"a\"b\tc\rd\ne", "Some(\"a\\\"b\\tc\\rd\\ne\")"},
      {std::string("x\x01y\x7F", 4), "Some(\"x\\u{1}y\\u{7f}\")"},
      {"it's", "Some(\"it's\")"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(debug_optional_text(text), shown) << shown;
}

}  // namespace
}  // namespace quibex::desktop::test
