// A share on our engine, read back by the JavaScript reference peer: the manifest record
// through the reference seed, and a chunk straight from the engine's node.
#include "engine/engine_api/engine_handle.hpp"

#include "engine/tests/engine_api/engine_fixture.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "testing/reference_peer.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;

class ShareInteropTest : public EngineTest {};

TEST_F(ShareInteropTest, TheReferencePeerReadsTheManifestRecordAndFetchesAChunk) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed;
  auto sharer = engine();
  auto settings = config("sharer");
  settings.bootstrap_addrs = {seed.addr()};
  auto started = sharer.start_with_config(settings);
  ASSERT_TRUE(started) << started.error().message();
  // The seed learns where the engine listens from its identification.
  const auto identified = seed.wait_for_event("identify", 15s);
  ASSERT_TRUE(identified);
  std::string target;
  for (const auto& address : (*identified)["listenAddrs"]) {
    if (address.get<std::string>().starts_with("/ip4/127.0.0.1/")) target = address.get<std::string>();
  }
  ASSERT_FALSE(target.empty()) << identified->dump();
  if (target.find("/p2p/") == std::string::npos) target += "/p2p/" + (*identified)["peer"].get<std::string>();

  std::vector<std::uint8_t> content(600'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  write_file(root_ / "clip.mp4", content);
  auto shared = sharer.share_file((root_ / "clip.mp4").string(), "Interop clip");
  ASSERT_TRUE(shared) << shared.error().chain();
  auto manifest = sharer.get_manifest(*shared);
  ASSERT_TRUE(manifest) << manifest.error().chain();

  const auto record = quibex::testing::run_probe({"dht-get", seed.addr(), "--key", "manifest:" + *shared}, 60s);
  ASSERT_EQ(record.exit_code, 0) << record.output;
  EXPECT_EQ(record.json()["value"], serialize_manifest(*manifest, JsonForm::Compact)) << record.output;

  const auto& chunk_id = manifest->chunks[1];
  const auto chunk = quibex::testing::run_probe({"chunk", target, "--id", chunk_id}, 60s);
  ASSERT_EQ(chunk.exit_code, 0) << chunk.output;
  const auto response = chunk.json()["response"];
  EXPECT_EQ(response["found"], true) << chunk.output;
  EXPECT_EQ(response["data"]["bytes"], 262'144) << chunk.output;
  EXPECT_EQ(response["data"]["blake3"], chunk_id) << chunk.output;
}

}  // namespace
}  // namespace quibex::engine::test
