// Our engine beside the JavaScript reference peer: a share read back through the reference
// seed and from the engine's node, and a download of what only the seed holds.
#include "engine/engine_api/engine_handle.hpp"

#include "engine/hash/blake3.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/records/manifest.hpp"
#include "engine/tests/engine_api/engine_fixture.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "engine/tests/node/wait_until.hpp"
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
  // No file is shared until the seed has identified the engine, so the later probes have an
  // address to dial.
  auto sharer = engine();
  auto settings = config("sharer");
  // Assigning the list replaces whatever addresses config() put there, so the seed is the one
  // bootstrap address named when the engine starts.
  settings.bootstrap_addrs = {seed.addr()};
  auto started = sharer.start_with_config(settings);
  ASSERT_TRUE(started) << started.error().message();
  // The seed learns where the engine listens from its identification.
  const auto identified = seed.wait_for_event("identify", 15s);
  ASSERT_TRUE(identified);
  std::string target;
  // Later matches overwrite earlier ones, so the last loopback IPv4 address wins. Addresses on
  // other interfaces are passed over, and if none matches, target stays empty and the assertion
  // below prints the event.
  for (const auto& address : (*identified)["listenAddrs"]) {
    if (address.get<std::string>().starts_with("/ip4/127.0.0.1/")) target = address.get<std::string>();
  }
  ASSERT_FALSE(target.empty()) << identified->dump();
  // The peer id is appended only when the address lacks one, so an address that already ends in it
  // is not given a second.
  if (target.find("/p2p/") == std::string::npos) target += "/p2p/" + (*identified)["peer"].get<std::string>();

  // With chunks of 262,144 bytes, 600,000 bytes make two full chunks and a last one of 75,712. The
  // pattern repeats after 251 bytes, which does not divide the chunk size: chunk 1 starts at value
  // 262,144 % 251 = 100, so its bytes and its id differ from those of chunk 0.
  std::vector<std::uint8_t> content(600'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  write_file(root_ / "clip.mp4", content);
  auto shared = sharer.share_file((root_ / "clip.mp4").string(), "Interop clip");
  ASSERT_TRUE(shared) << shared.error().chain();
  auto manifest = sharer.get_manifest(*shared);
  ASSERT_TRUE(manifest) << manifest.error().chain();

  const auto record = quibex::testing::run_probe({"dht-get", seed.addr(), "--key", "manifest:" + *shared}, 60s);
  ASSERT_EQ(record.exit_code, 0) << record.output;
  // The record is compared as text, so field order and spacing in the compact form must match as
  // well as the values.
  EXPECT_EQ(record.json()["value"], serialize_manifest(*manifest, JsonForm::Compact)) << record.output;

  // Index 1 is the middle chunk, which is full; the last one would not give the 262,144 bytes
  // expected below.
  const auto& chunk_id = manifest->chunks[1];
  const auto chunk = quibex::testing::run_probe({"chunk", target, "--id", chunk_id}, 60s);
  ASSERT_EQ(chunk.exit_code, 0) << chunk.output;
  const auto response = chunk.json()["response"];
  EXPECT_EQ(response["found"], true) << chunk.output;
  EXPECT_EQ(response["data"]["bytes"], 262'144) << chunk.output;
  // A chunk's id is the BLAKE3 digest of its bytes, so this shows that the content arrived intact,
  // not just the right number of bytes.
  EXPECT_EQ(response["data"]["blake3"], chunk_id) << chunk.output;
}

TEST_F(ShareInteropTest, AFileOnlyTheReferenceSeedHoldsDownloadsWhole) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  // Three chunks in the seed's folder, which it serves and names itself the provider of.
  const auto chunk_dir = root_ / "seed-chunks";
  std::vector<std::uint8_t> content(2 * 262'144 + 1000);
  // The pattern repeats after 253 bytes, so the chunks start at different points in it. Equal
  // chunks would share an id and so a file name, and the folder would hold fewer than three files.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 7) % 253);
  // The file id is the digest of the whole content. The chunk list starts empty and is filled in
  // file order by the loop below.
  Manifest manifest{hash::to_hex(hash::blake3(content)), "seed clip", "video/mp4", content.size(), 262'144, {}};
  for (std::size_t offset = 0; offset < content.size(); offset += 262'144) {
    // The end is capped at the content's size: the third chunk starts at 524,288 and ends at
    // 525,288, so it holds 1,000 bytes.
    const std::vector<std::uint8_t> chunk(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                          content.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(content.size(), offset + 262'144)));
    manifest.chunks.push_back(hash::to_hex(hash::blake3(chunk)));
    write_file(chunk_dir / (manifest.chunks.back() + ".bin"), chunk);
  }
  // The seed starts only after the chunk files are written, and the event must arrive before
  // anything is asked of it.
  quibex::testing::ReferencePeer seed({"--chunk-dir", chunk_dir.string(), "--provide-chunks"});
  ASSERT_TRUE(seed.wait_for_event("chunks_provided", 15s));
  // The seed is started with chunks only, so the manifest record is put under its key separately;
  // the fetcher needs both.
  const auto put = quibex::testing::run_probe(
      {"dht-put", seed.addr(), "--key", "manifest:" + manifest.file_id, "--value",
       serialize_manifest(manifest, JsonForm::Compact)},
      60s);
  ASSERT_EQ(put.exit_code, 0) << put.output;

  auto fetcher = engine();
  auto settings = config("fetcher");
  settings.bootstrap_addrs = {seed.addr()};
  auto started = fetcher.start_with_config(settings);
  ASSERT_TRUE(started) << started.error().message();
  // Once the seed is in the engine's routing table, the record is found.
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(fetcher.get_manifest(manifest.file_id)); }));

  const auto destination = root_ / "from-seed.mp4";
  auto downloaded = fetcher.download_to_path(manifest.file_id, destination.string());
  ASSERT_TRUE(downloaded) << downloaded.error().chain();
  auto bytes = read_whole_file(destination);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, content);
}

}  // namespace
}  // namespace quibex::engine::test
