// What a hostile manifest, a short chunk or a very large range can and cannot do to the server.
#include "engine/tests/streaming/stream_fixture.hpp"
#include "engine/tests/streaming/streamed_body.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

using StreamSafetyTest = StreamFixture;

// The process's peak resident memory in KiB, and its reset to the present use.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

TEST_F(StreamSafetyTest, ManifestsThatBreakTheRulesAreRefusedAndServeNothing) {
  const auto content = patterned(1000, 20);
  write_chunks(root_, content);
  const auto good = manifest_for(content);
  struct Case {
    const char* what;
    Manifest manifest;
  };
  std::vector<Case> cases;
  // Stored under another file's name.
  cases.push_back({"another file's manifest", good});
  auto huge = good;
  huge.original_size = std::uint64_t{1} << 62;
  cases.push_back({"huge size", huge});
  auto header = good;
  header.mime = "audio/wav\r\nX-Injected: 1";
  cases.push_back({"mime with a line break", header});
  auto no_chunk_size = good;
  no_chunk_size.chunk_size = 0;
  cases.push_back({"chunk size 0", no_chunk_size});
  auto short_list = good;
  short_list.original_size = 3 * kStreamChunk;
  cases.push_back({"fewer chunks than the size needs", short_list});
  auto bad_chunk = good;
  bad_chunk.chunks[0] = "../" + std::string(61, 'a');
  cases.push_back({"a chunk identifier that is a path", bad_chunk});

  const auto port = serve();
  for (const auto& c : cases) {
    const std::string name(64, 'd');
    write_manifest(root_, c.manifest, name);
    for (const auto* route : {"/stream/", "/manifest/"}) {
      const auto answer = get(port, route + name, "bytes=0-");
      EXPECT_EQ(answer.result(), http::status::not_found) << c.what;
      EXPECT_TRUE(answer.body().starts_with("manifest not found: manifest rejected")) << c.what << ": " << answer.body();
      EXPECT_EQ(answer.count("X-Injected"), 0u);
    }
    std::filesystem::remove(root_ / "manifests" / (name + ".json"));
  }
  EXPECT_EQ(get(port, "/health").body(), "ok");
}

TEST_F(StreamSafetyTest, AChunkShorterThanItsManifestSaysNeverPassesForTheWholeBody) {
  // A manifest that lists real chunks of the wrong length: each is what its identifier names,
  // but the file they make is shorter than promised.
  const auto short_chunk = patterned(1000, 21);
  const auto full_chunk = patterned(kStreamChunk, 22);
  write_chunks(root_, short_chunk);
  write_chunks(root_, full_chunk);
  Manifest manifest{std::string(64, 'e'), "clip", "audio/wav", 3 * kStreamChunk, kStreamChunk,
                    {digest_of(full_chunk), digest_of(short_chunk), digest_of(full_chunk)}};
  write_manifest(root_, manifest, manifest.file_id);
  const auto port = serve();

  // Before anything is sent the failure has a status.
  const auto first = get(port, "/stream/" + manifest.file_id, "bytes=262144-");
  EXPECT_EQ(first.result(), http::status::service_unavailable);
  EXPECT_EQ(first.body(), "chunk fetch failed: chunk shorter than its manifest says");

  // Once the head is sent, the connection ends before the promised length.
  const auto streamed = read_streamed(port, raw_get(port, "/stream/" + manifest.file_id), 3 * kStreamChunk);
  EXPECT_TRUE(streamed.head.starts_with("HTTP/1.1 200 OK")) << streamed.head;
  EXPECT_NE(streamed.head.find("Content-Length: 786432"), std::string::npos) << streamed.head;
  EXPECT_TRUE(streamed.ended_early);
  EXPECT_EQ(streamed.body_bytes, kStreamChunk);
  EXPECT_EQ(get(port, "/health").body(), "ok");
}

TEST_F(StreamSafetyTest, AGibibyteRangeIsSentWithoutHoldingIt) {
  // One stored chunk listed 4,096 times makes a 1 GiB file of which only one chunk is on disk.
  const auto chunk = patterned(kStreamChunk, 23);
  write_chunks(root_, chunk);
  constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;
  Manifest manifest{std::string(64, 'f'), "big", "video/webm", kGibibyte, kStreamChunk,
                    std::vector<std::string>(kGibibyte / kStreamChunk, digest_of(chunk))};
  write_manifest(root_, manifest, manifest.file_id);
  const auto port = serve();

  ASSERT_TRUE(reset_peak_resident());
  const auto before = peak_resident_kib();
  std::uint64_t mismatches = 0;
  const auto streamed = read_streamed(port, raw_get(port, "/stream/" + manifest.file_id, "bytes=0-"), kGibibyte,
                                      [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
                                        // Every 4,099th byte, against the chunk it comes from.
                                        for (std::size_t i = 0; i < size; i += 4099) {
                                          if (data[i] != chunk[(offset + i) % kStreamChunk]) ++mismatches;
                                        }
                                      });
  const auto after = peak_resident_kib();
  EXPECT_NE(streamed.head.find("Content-Length: 1073741824"), std::string::npos) << streamed.head;
  EXPECT_NE(streamed.head.find("Content-Range: bytes 0-1073741823/1073741824"), std::string::npos);
  EXPECT_FALSE(streamed.ended_early);
  EXPECT_EQ(streamed.body_bytes, kGibibyte);
  EXPECT_EQ(mismatches, 0u);
  // Server and client together, in this process.
  EXPECT_LT(after - before, 64u * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(StreamSafetyTest, AConnectionThatSendsNothingIsClosedAfterTheIdleLimit) {
  const auto port = serve({}, Timings{}.stream_idle_limit);
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket idle(context);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // 30 s nominal, 30 ms on the test's clock; the read returns once the server hangs up.
  timeval limit{10, 0};
  ::setsockopt(idle.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto started = std::chrono::steady_clock::now();
  std::array<char, 16> block{};
  boost::system::error_code error;
  const auto got = idle.read_some(boost::asio::buffer(block), error);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(error, boost::asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(get(port, "/health").body(), "ok");
}

}  // namespace
}  // namespace quibex::engine::test
