#include "engine/dht/engine_behaviour.hpp"

namespace quibex::engine {

std::unique_ptr<ChunkBehaviour> build_chunk_behaviour(const Timings& timings) {
  p2p::request_response::Config config;
  config.request_timeout = timings.real(timings.chunk_request_timeout);
  config.max_concurrent_streams = kChunkMaxConcurrentStreams;
  std::vector<p2p::request_response::ProtocolEntry> protocols{
      {std::string(kChunkProtocolName), p2p::request_response::ProtocolSupport::Full}};
  return std::make_unique<ChunkBehaviour>(std::move(protocols), config);
}

}  // namespace quibex::engine
