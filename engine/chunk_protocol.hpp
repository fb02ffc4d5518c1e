#pragma once
// The chunk protocol: one request frame asks a peer for one chunk, one response frame
// carries it back. A frame is a 4-byte big-endian body length and a CBOR body; the reader
// refuses an over-long frame before it reads or allocates any of its body.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibex::engine {

inline constexpr std::string_view kChunkProtocolName = "/quibex/chunk/1.0.0";
// Request streams that may be open at once on one connection.
inline constexpr std::size_t kChunkMaxConcurrentStreams = 100;

// Largest body a reader accepts. The response limit leaves room for a full 262,144-byte
// chunk (a body of 262,169 bytes).
inline constexpr std::uint32_t kMaxChunkRequestBody = 256;
inline constexpr std::uint32_t kMaxChunkResponseBody = 307'200;

// The records have constructors, so they are not aggregates: GCC 12 destroys an aggregate
// temporary twice when it is built inside a co_await expression, which is exactly how
// callers hand records to the codec.
struct ChunkRequest {
  ChunkRequest() = default;
  explicit ChunkRequest(std::string id) : chunk_id(std::move(id)) {}

  std::string chunk_id;  // not checked here; the serving side does

  bool operator==(const ChunkRequest&) const = default;
};

struct ChunkResponse {
  ChunkResponse() = default;
  ChunkResponse(bool is_found, std::vector<std::uint8_t> bytes, std::optional<std::string> reason)
      : found(is_found), data(std::move(bytes)), error(std::move(reason)) {}

  bool found = false;
  std::vector<std::uint8_t> data;    // empty unless found
  std::optional<std::string> error;  // the server's reason when not found

  bool operator==(const ChunkResponse&) const = default;
};

// The form in which log lines show a whole response:
//   ChunkResponse { found: false, data: [], error: Some("chunk not found") }
std::string to_string(const ChunkResponse& response);

// Reads and writes the frames. It keeps no state, so copies are free and any number of
// exchanges may run at once. The protocol name is accepted for the request-response layer
// and not looked at: there is only one. Failures of the stream come back unchanged; the
// codec's own are InvalidData with a message (too large, CBOR decode error, CBOR encode error).
class ChunkCodec {
 public:
  using Request = ChunkRequest;
  using Response = ChunkResponse;
  template <class T>
  using Outcome = boost::asio::awaitable<Result<T, p2p::IoError>>;

  Outcome<ChunkRequest> read_request(std::string_view protocol, p2p::ByteStream& stream) const;
  Outcome<ChunkResponse> read_response(std::string_view protocol, p2p::ByteStream& stream) const;
  // The writers close the sending side after the frame; the stream stays readable.
  Outcome<void> write_request(std::string_view protocol, p2p::ByteStream& stream, ChunkRequest request) const;
  Outcome<void> write_response(std::string_view protocol, p2p::ByteStream& stream, ChunkResponse response) const;
};

}  // namespace quibex::engine
