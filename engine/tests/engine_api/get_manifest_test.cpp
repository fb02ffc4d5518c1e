// The manifest lookup on real engines, with the records and pieces it looks for held by real
// nodes on 127.0.0.1.
#include "engine/engine_api/engine_handle.hpp"

#include "common/log_capture.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/records/manifest.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

using p2p::test::bytes_of;
using p2p::test::text_of;

// Sixty-four lower-case hexadecimal digits with letters among them, so that its upper-cased form
// is a different string for the test that looks it up in capitals.
const std::string kLookedUpId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNotFound = "manifest not found in DHT or local cache";

// Has the length of a digest without hashing anything. Given a hexadecimal digit it passes for a
// chunk or file identifier, yet no content in these tests belongs to it.
std::string hex_id(char digit) { return std::string(64, digit); }

// A three-chunk file as the share would describe it.
Manifest manifest_for(const std::string& file_id) {
  Manifest manifest;
  manifest.file_id = file_id;
  manifest.title = "holiday clip";
  manifest.mime = "video/mp4";
  // 524293 bytes: two full chunks and a last one of 5 bytes, which is why exactly three chunk
  // identifiers must follow. Tests that change the size or the list have to keep the two in step,
  // or break them on purpose.
  manifest.original_size = 2 * 262'144 + 5;
  manifest.chunk_size = 262'144;
  manifest.chunks = {hex_id('1'), hex_id('2'), hex_id('3')};
  return manifest;
}

// The form the tests put on the network. It ends in the closing brace of the object, which the
// tests for large manifests cut off to append one more field.
std::string compact(const Manifest& manifest) { return serialize_manifest(manifest, JsonForm::Compact); }

// A file that cannot be read gives nullopt, which equals no string, so comparing the result with
// an expected text fails for a missing file instead of crashing.
std::optional<std::string> file_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// `fs::is_empty` throws when the path does not exist, so this check also demands that the folder
// itself is there.
bool folder_is_empty(const fs::path& folder) { return fs::is_empty(folder); }

// Adds to the shared fixture the two places a manifest can come from: the engine's own folder, and
// a record held by another node.
class ManifestLookupTest : public EnginesAndNodesTest {
 protected:
  // Joins the identifier exactly as given, so callers pass the lower-case form under which the
  // copy is stored.
  fs::path local_copy(const std::string& folder, const std::string& file_id) const {
    return data_dir(folder) / "manifests" / (file_id + ".json");
  }

  // Stores the value as it is, without looking at it, so that tests can also place records that
  // are no manifests at all.
  void put_manifest_record(const RunningNode& node, const std::string& file_id, const std::string& value) {
    put_record(node, "manifest:" + file_id, value);
  }
};

// The two states are told apart by their messages, and the lookup reports each as an error instead
// of touching a node that is not there.
TEST_F(ManifestLookupTest, BeforeTheStartAndWithoutANodeTheLookupFails) {
  // The callback answers every name with nullopt, so the handle is built without a single value
  // from outside.
  EngineHandle unstarted([](const char*) -> std::optional<std::string> { return std::nullopt; });
  auto before = unstarted.get_manifest(kLookedUpId);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "engine not started");

  // Shut down, the engine stays started but has no node left to ask.
  auto handle = started_engine("stopped");
  handle.shut_down_for_tests();
  auto after = handle.get_manifest(kLookedUpId);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "dht not started");
}

TEST_F(ManifestLookupTest, ALocalCopyIsReturnedWithoutAskingTheNetwork) {
  log::ScopedCapture capture;
  // No peers: a lookup that went to the network could only fail.
  auto handle = started_engine("alone");
  const auto manifest = manifest_for(kLookedUpId);
  // The copy is written indented and not in the compact form used for records, so the comparison
  // below shows that a local copy is parsed and its layout does not matter.
  write_file(local_copy("alone", kLookedUpId), bytes_of(serialize_manifest(manifest, JsonForm::Indented)));

  auto found = handle.get_manifest(kLookedUpId);
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, manifest);
  // The returned manifest alone does not tell where it came from; this log line is the evidence
  // that the local copy was used.
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[engine] manifest " + kLookedUpId + " loaded from local cache"));

  // The same file in capitals names the same copy.
  std::string upper = kLookedUpId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file keeps its lower-case name. Where the file system tells case apart, this succeeds only
  // if the lookup lower-cases the identifier before it builds the path; with no peers there is no
  // second source to hide a miss.
  auto again = handle.get_manifest(upper);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, manifest);
}

// Runs the same lookup twice with one log capture. The cache line must be missing after the first
// call and present after the second, which separates the network path from the local one.
TEST_F(ManifestLookupTest, AFetchedRecordIsKeptByteForByteAndReadLocallyAfterwards) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // Not the form this node would write: a copy rewritten from the parsed manifest would differ.
  const std::string record =
      R"({"chunks": ["1111111111111111111111111111111111111111111111111111111111111111",)"
      R"( "2222222222222222222222222222222222222222222222222222222222222222",)"
      R"( "3333333333333333333333333333333333333333333333333333333333333333"],)"
      R"( "title": "holiday clip", "mime": "video/mp4", "original_size": 524293, "chunk_size": 262144,)"
      R"( "file_id": ")" + kLookedUpId + R"("})";
  // The record sits on the seed alone, so the engine's first lookup has to cross the connection to
  // get it.
  put_manifest_record(seed, kLookedUpId, record);

  auto fetched = handle.get_manifest(kLookedUpId);
  ASSERT_TRUE(fetched) << fetched.error().chain();
  EXPECT_EQ(*fetched, manifest_for(kLookedUpId));
  // The record starts with "chunks" and has a space after each colon. Only saving the received
  // bytes reproduces that; parsing and serializing again would not.
  EXPECT_EQ(file_text(local_copy("engine", kLookedUpId)), record);
  EXPECT_TRUE(lines_with(capture, log_target::kEngineApi, "loaded from local cache").empty());

  auto second = handle.get_manifest(kLookedUpId);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, manifest_for(kLookedUpId));
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[engine] manifest " + kLookedUpId + " loaded from local cache"));
  // Reading the copy must not write it anew, so the text is checked again after the second lookup.
  EXPECT_EQ(file_text(local_copy("engine", kLookedUpId)), record);
}

TEST_F(ManifestLookupTest, AnInvalidLocalCopyIsPassedOverAndLeftAsItIs) {
  log::ScopedCapture capture;
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // The string and the object are both left open, so parsing this text as JSON fails.
  const std::string broken = "{\"file_id\": \"truncated";
  write_file(local_copy("engine", kLookedUpId), bytes_of(broken));
  put_manifest_record(seed, kLookedUpId, compact(manifest_for(kLookedUpId)));

  // Once would not be enough: a first lookup that replaced the broken copy would show only in the
  // second, which would then be served locally. Both rounds must go to the network and leave the
  // file alone.
  for (int lookup = 0; lookup < 2; ++lookup) {
    auto found = handle.get_manifest(kLookedUpId);
    ASSERT_TRUE(found) << lookup << ": " << found.error().chain();
    EXPECT_EQ(*found, manifest_for(kLookedUpId)) << lookup;
    EXPECT_EQ(file_text(local_copy("engine", kLookedUpId)), broken) << lookup;
  }
  EXPECT_TRUE(lines_with(capture, log_target::kEngineApi, "loaded from local cache").empty());
}

// Covers both directions: nothing outside the manifest folder may be read as an answer, and
// nothing may be written for such an identifier.
TEST_F(ManifestLookupTest, IdentifiersThatAreNotHexadecimalDigestsTouchNoFile) {
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // Where a lookup that joined such an identifier to the folder would read and write.
  const std::string planted = compact(manifest_for(kLookedUpId));
  // Joining "../escape" and ".json" to the manifests folder leads to exactly this file, and so
  // does "manifests/../../escape". It holds a well-formed manifest, so reading it would yield more
  // than a parse error.
  write_file(data_dir("engine") / "escape.json", bytes_of(planted));

  // After the two paths come a text of the right length with one character that is no hexadecimal
  // digit, one that is a character too long, and the empty string.
  for (const std::string& id : {std::string("../escape"), std::string("manifests/../../escape"), std::string(63, 'a') + "g",
                                std::string(65, 'a'), std::string()}) {
    auto found = handle.get_manifest(id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error().message(), kNotFound) << id;
  }
  EXPECT_TRUE(folder_is_empty(data_dir("engine") / "manifests"));
  // The planted file must also survive unchanged, which rules out a write through the same path.
  EXPECT_EQ(file_text(data_dir("engine") / "escape.json"), planted);
}

TEST_F(ManifestLookupTest, ARecordThatIsNotJsonIsRefusedAndNotKept) {
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  put_manifest_record(seed, kLookedUpId, "this is not json");

  auto found = handle.get_manifest(kLookedUpId);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "manifest json invalid");
  // The outer message names the failure and the cause carries the detail. The pointer is asserted
  // first because the next line dereferences it; the cause's wording is left open.
  ASSERT_NE(found.error().cause(), nullptr);
  EXPECT_FALSE(found.error().cause()->message().empty());
  EXPECT_TRUE(folder_is_empty(data_dir("engine") / "manifests"));
}

// Each case takes a manifest that is valid for its own identifier, changes one thing, and expects
// the cause of the refusal to name the rule that was broken.
TEST_F(ManifestLookupTest, ARecordThatBreaksAManifestRuleIsRefusedAndNotKept) {
  // `spoil` edits the manifest after it was built for the case's identifier, and `rule` is the
  // exact message expected in the error's cause.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> spoil;
    const char* rule;
  };
  // The size cases work from 524293 bytes in chunks of 262144. That needs three chunks, so
  // removing one leaves too few; lowering the size to 524288 needs exactly two, so the three
  // listed are too many. The chunk identifier with a path in it is 6 + 58 = 64 characters long, so
  // its length alone would not give it away.
  const std::vector<Case> cases{
      {"another file", [](Manifest& m) { m.file_id = hex_id('e'); }, "file_id does not match the requested identifier"},
      {"identifier in capitals",
       [](Manifest& m) {
         for (auto& c : m.file_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "file_id does not match the requested identifier"},
      {"other chunk size", [](Manifest& m) { m.chunk_size = 1'048'576; }, "chunk_size is not 262144"},
      {"one chunk short", [](Manifest& m) { m.chunks.pop_back(); }, "chunk count does not match original_size"},
      {"one chunk over", [](Manifest& m) { m.original_size = 2 * 262'144; },
       "chunk count does not match original_size"},
      {"path in a chunk id", [](Manifest& m) { m.chunks[1] = "../../" + std::string(58, 'a'); }, "invalid chunk id"},
      {"short chunk id", [](Manifest& m) { m.chunks[2] = "abc"; }, "invalid chunk id"},
      {"line break in mime", [](Manifest& m) { m.mime = "video/mp4\r\nSet-Cookie: a=b"; },
       "mime is not a valid header value"},
  };
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  // A separate identifier per case keeps the records and copies of earlier cases out of later
  // ones. Starting at a letter matters: the second case gets "b" repeated, which upper-casing
  // really changes, where a decimal digit would stay the same.
  char digit = 'a';
  for (const auto& c : cases) {
    const std::string file_id = hex_id(digit++);
    auto manifest = manifest_for(file_id);
    c.spoil(manifest);
    // The key uses the identifier that will be looked up, even when `spoil` has put another one
    // inside the manifest.
    put_manifest_record(seed, file_id, compact(manifest));

    auto found = handle.get_manifest(file_id);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().message(), "manifest rejected") << c.name;
    ASSERT_NE(found.error().cause(), nullptr) << c.name;
    EXPECT_EQ(found.error().cause()->message(), c.rule) << c.name;
    EXPECT_FALSE(fs::exists(local_copy("engine", file_id))) << c.name;
  }
}

TEST_F(ManifestLookupTest, ALargeManifestIsJoinedFromItsPiecesAndKeptWhole) {
  auto records = start("records");
  auto pieces = start("pieces", {records.address()});
  // The two nodes have to know each other before the announcements below, because the test later
  // looks for the providers at the records node.
  ASSERT_TRUE(run(pieces.node.client.wait_for_identify(records.node.peer_id, 10)));
  auto handle = started_engine("engine", {&records, &pieces});

  // A manifest long enough to need pieces, split in three.
  auto manifest = manifest_for(kLookedUpId);
  manifest.original_size = 40 * 262'144;
  manifest.chunks.clear();
  // Hashing the numbers 0 to 39 gives forty different, well-formed identifiers, matching the forty
  // full chunks of the size set above.
  for (int i = 0; i < 40; ++i) manifest.chunks.push_back(hash::to_hex(hash::blake3(bytes_of(std::to_string(i)))));
  const std::string full = compact(manifest);
  const auto third = full.size() / 3;
  // The last piece runs to the end of the text and takes what the division left over: 100 bytes
  // would split into 33, 33 and 34. Joined in this order the pieces give the text back exactly.
  const std::vector<std::string> parts{full.substr(0, third), full.substr(third, third), full.substr(2 * third)};
  std::vector<std::string> piece_ids;
  // A piece is named by the BLAKE3 digest of its bytes, as a chunk is, so a received or stored
  // piece can be checked against its name.
  for (const auto& part : parts) piece_ids.push_back(hash::to_hex(hash::blake3(bytes_of(part))));

  // The engine holds the first piece and a corrupt copy of the second; the other node holds all.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    store_chunk("pieces", piece_ids[i], bytes_of(parts[i]));
    ASSERT_TRUE(run(pieces.node.client.announce(piece_ids[i])));
  }
  store_chunk("engine", piece_ids[0], bytes_of(parts[0]));
  // Stored under the second piece's name, but these bytes do not hash to it. The lookup has to
  // notice this and fetch the piece from the other node.
  store_chunk("engine", piece_ids[1], bytes_of("not the second piece"));
  for (const auto& id : piece_ids) {
    // An announcement takes time to reach the records node. Without this wait the lookup could ask
    // for providers too early and fail for a reason the test is not about.
    ASSERT_TRUE(wait_until([&] {
      auto found = run(records.node.client.find_providers(id));
      return found && !found->empty();
    })) << id;
  }

  // The short record keeps the size of forty chunks while its own chunk list is empty; the full
  // list exists only in the joined pieces.
  auto small = manifest;
  small.chunks.clear();
  std::string record = compact(small);
  // Drops the closing brace so that the list of piece identifiers can be added as a last field;
  // the appended text closes the object again.
  record.pop_back();
  record += R"(,"manifest_chunks":[")" + piece_ids[0] + R"(",")" + piece_ids[1] + R"(",")" + piece_ids[2] + R"("]})";
  put_manifest_record(records, kLookedUpId, record);

  auto found = handle.get_manifest(kLookedUpId);
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, manifest);
  // The joined text is what gets saved, not the short record, so a later lookup needs no pieces.
  EXPECT_EQ(file_text(local_copy("engine", kLookedUpId)), full);
  // Fetched pieces are not added to the engine's store; the corrupt copy is gone from it.
  EXPECT_FALSE(fs::exists(data_dir("engine") / "chunks" / (piece_ids[1] + ".bin")));
  EXPECT_FALSE(fs::exists(data_dir("engine") / "chunks" / (piece_ids[2] + ".bin")));
}

// One missing piece has to fail the whole lookup, and no partial manifest may stay behind in the
// folder.
TEST_F(ManifestLookupTest, ALargeManifestWithAPieceNoOneHoldsFailsAndIsNotKept) {
  auto seed = start("seed");
  auto handle = started_engine("engine", {&seed});
  auto small = manifest_for(kLookedUpId);
  small.chunks.clear();
  std::string record = compact(small);
  record.pop_back();
  // The identifier is well formed but no node in this test stores or announces it, so the piece
  // cannot be found.
  record += R"(,"manifest_chunks":[")" + hex_id('9') + R"("]})";
  put_manifest_record(seed, kLookedUpId, record);

  auto found = handle.get_manifest(kLookedUpId);
  ASSERT_FALSE(found);
  // Pieces are counted from one in the message, so the only piece of this record is 1/1.
  EXPECT_EQ(found.error().message(), "failed to fetch manifest piece 1/1");
  EXPECT_TRUE(folder_is_empty(data_dir("engine") / "manifests"));
}

}  // namespace
}  // namespace quibex::engine::test
