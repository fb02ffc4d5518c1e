/*
 * Checks the exact texts the host builds for the page: the security policy, the bridge script, the
 * event call and the JSON answers of the path helpers. No web view is needed, since these
 * functions return strings or replies that can be compared directly.
 */
#include "apps/desktop/host/bridge_script.hpp"
#include "apps/desktop/host/content_policy.hpp"
#include "apps/desktop/host/path_operations.hpp"

#include <gtest/gtest.h>

namespace quibex::desktop::host {
namespace {

// The given port shows up in the image, media, connect and frame sources but not in `script-src`,
// which stays at 'self'. Inline code is allowed for styles only.
TEST(ContentPolicy, AdmitsTheAssetListenerAndNoInlineScript) {
  EXPECT_EQ(content_security_policy(4321),
            "default-src 'self'; img-src 'self' http://127.0.0.1:4321 data: blob:; "
            "media-src 'self' http://127.0.0.1:4321 http://127.0.0.1:* http://localhost:*; "
            "connect-src 'self' http://127.0.0.1:4321 http://127.0.0.1:* http://localhost:*; "
            "frame-src 'self' http://127.0.0.1:4321 http://127.0.0.1:* http://localhost:*; "
            "script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(BridgeScript, CarriesTheTokenAndThePort) {
  const auto script = bridge_script("abc123", 4321);
  EXPECT_NE(script.find("const token = \"abc123\";"), std::string::npos);
  EXPECT_NE(script.find("\"http://127.0.0.1:4321/\""), std::string::npos);
}

// A token is 64 lowercase hexadecimal digits, and two made in a row must differ.
TEST(BridgeScript, TokensAreLongAndFresh) {
  const auto first = new_bridge_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, new_bridge_token());
}

// The payload is quoted once more as a string literal and parsed on the page, so {"id":"u"}
// travels as "{\"id\":\"u\"}".
TEST(EventCall, HandsThePayloadOverAsAStringNeverAsScript) {
  EXPECT_EQ(event_call("upload:progress", R"({"id":"u"})"),
            R"(window.__QUIBEX_EMIT__("upload:progress", JSON.parse("{\"id\":\"u\"}"));)");
  // A payload that tries to end the string and run code stays inside the literal.
  EXPECT_EQ(event_call("engine:log", R"("x"); alert(1); (")"),
            R"(window.__QUIBEX_EMIT__("engine:log", JSON.parse("\"x\"); alert(1); (\"")))" ";");
}

// The second folder is the data folder, hence the first expected value. The quotes inside the raw
// strings belong to the expected text, because a value is JSON and the unknown name is dumped as
// JSON.
TEST(PathOperations, DataFolderAndJoin) {
  const AppFolders folders{"/c", "/d/app.quibex.desktop", "/d/logs", "/w", "/x"};
  EXPECT_EQ(resolve_directory(folders, {{"directory", "AppData"}}), CommandReply::value(R"("/d/app.quibex.desktop")"));
  EXPECT_EQ(resolve_directory(folders, {{"directory", "Home"}}), CommandReply::failure(R"(unknown base directory: "Home")"));
  EXPECT_EQ(resolve_directory(folders, nlohmann::json::object()), CommandReply::failure("missing base directory"));
  EXPECT_EQ(join_paths({{"paths", {"/d", "storage", "x"}}}), CommandReply::value(R"("/d/storage/x")"));
  EXPECT_EQ(join_paths({{"paths", {"/d", 3}}}), CommandReply::failure("a path piece is not a text"));
}

}  // namespace
}  // namespace quibex::desktop::host
