#include "engine/dht/engine_behaviour.hpp"

#include "engine/dht/serve_chunk.hpp"

namespace quibex::engine {

std::unique_ptr<ChunkBehaviour> build_chunk_behaviour(const Timings& timings,
                                                      std::optional<std::filesystem::path> chunk_folder) {
  p2p::request_response::Config config;
  config.request_timeout = timings.real(timings.chunk_request_timeout);
  config.max_concurrent_streams = kChunkMaxConcurrentStreams;
  std::vector<p2p::request_response::ProtocolEntry> protocols{
      {std::string(kChunkProtocolName), p2p::request_response::ProtocolSupport::Full}};
  auto behaviour = std::make_unique<ChunkBehaviour>(std::move(protocols), config);
  // A chunk is read where its request arrived: neither the request nor the chunk's bytes pass
  // through the network loop's thread.
  behaviour->answer_inline([folder = std::move(chunk_folder)](const p2p::PeerId& peer, const ChunkRequest& request) {
    return serve_chunk_request(peer, request, folder);
  });
  return behaviour;
}

}  // namespace quibex::engine
