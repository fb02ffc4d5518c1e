#pragma once
// The chunk protocol's request-response behaviour in a test swarm, with the settings the node
// uses, and a folder of chunk files for either side of an exchange.

#include "engine/chunk_protocol.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/timings.hpp"
#include "p2p/tests/protocols/request_response/rr_node.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quibex::engine::test {

using Bytes = std::vector<std::uint8_t>;
using ChunkNode = p2p::test::RrNode<ChunkCodec>;
namespace rr = p2p::request_response;

inline constexpr std::size_t kChunkSize = 262'144;

inline std::vector<rr::ProtocolEntry> chunk_protocols() {
  return {{std::string(kChunkProtocolName), rr::ProtocolSupport::Full}};
}

inline rr::Config chunk_config() {
  rr::Config config;
  config.request_timeout = Timings{}.chunk_request_timeout;
  config.max_concurrent_streams = kChunkMaxConcurrentStreams;
  return config;
}

inline std::string chunk_id_of(const Bytes& data) { return hash::to_hex(hash::blake3(data)); }

// A fresh folder under the system's temporary one, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("quibex-chunks-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Stores `data` as "<id>.bin" and returns the id.
  std::string store_chunk(const Bytes& data) const {
    const auto id = chunk_id_of(data);
    std::ofstream out(path_ / (id + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return id;
  }

 private:
  std::filesystem::path path_;
};

// Answers from the chunk files in `dir`: found with the bytes, or not found.
inline ChunkNode::Responder serve_from(std::filesystem::path dir) {
  return [dir](ChunkNode::Behaviour& behaviour, const p2p::PeerId&, ChunkNode::RequestMessage message) {
    ChunkResponse response(false, {}, std::string("chunk not found"));
    const auto& id = message.request.chunk_id;
    const bool well_formed = id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    std::ifstream in;
    if (well_formed) in.open(dir / (id + ".bin"), std::ios::binary);
    if (in.is_open()) response = ChunkResponse(true, Bytes(std::istreambuf_iterator<char>(in), {}), std::nullopt);
    (void)behaviour.send_response(std::move(message.channel), std::move(response));
  };
}

}  // namespace quibex::engine::test
