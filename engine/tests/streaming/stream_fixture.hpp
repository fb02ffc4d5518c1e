#pragma once
// A streaming server over a storage folder of the test's own, with no network behind it: what
// the store lacks comes from the source the test gives, or fails as a closed network does.

#include "common/async/runtime.hpp"
#include "engine/streaming/start_streaming_server.hpp"
#include "engine/tests/streaming/http_exchange.hpp"
#include "engine/tests/streaming/stored_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

namespace quibex::engine::test {

class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("quibex-stream-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_ / "chunks");
    std::filesystem::create_directories(root_ / "manifests");
    removal_.path = root_;
  }

  // Waits run a thousand times faster than they read, except that a connection may stay idle
  // for about ten seconds (the nominal `idle_limit` on that clock), so that a slow test client
  // keeps it.
  std::uint16_t serve(NetworkChunkSource source = {}, std::chrono::milliseconds idle_limit = std::chrono::hours(3)) {
    auto [commands, closed] = async::make_channel<DhtCommand>(1);
    auto timings = std::make_shared<Timings>();
    timings->speedup = 1000;
    timings->stream_idle_limit = idle_limit;
    StreamingState state{root_, "12D3KooWPeer", DhtClient(std::move(commands), timings), ChunkWaiters()};
    state.network_chunks = std::move(source);
    auto port = runtime_.block_on(start_streaming_server(std::make_shared<const StreamingState>(std::move(state)), 0));
    EXPECT_TRUE(port) << port.error().message();
    return port ? *port : 0;
  }

  // A file as its share leaves it: chunks and manifest.
  Manifest stored(const std::vector<std::uint8_t>& content, std::string mime = "audio/wav") {
    write_chunks(root_, content);
    auto manifest = manifest_for(content, std::move(mime));
    write_manifest(root_, manifest, manifest.file_id);
    return manifest;
  }

  std::filesystem::path root_;

 private:
  // The folder goes once the run time has stopped, so that no store the server posted is still
  // writing into it.
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  RemovedAtEnd removal_;

 protected:
  // Last, so that the server stops before anything it uses goes.
  async::Runtime runtime_{3};

 public:
  TestResponse get(std::uint16_t port, const std::string& target, const std::string& range = "",
                   http::verb method = http::verb::get) {
    auto request = http_request(method, target, port);
    if (!range.empty()) request.set(http::field::range, range);
    return http_exchange(port, {request}).at(0);
  }
};

// The names of an answer's header fields in order.
inline std::vector<std::string> field_names(const TestResponse& response) {
  std::vector<std::string> names;
  for (const auto& field : response) names.emplace_back(field.name_string());
  return names;
}

}  // namespace quibex::engine::test
