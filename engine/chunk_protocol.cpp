#include "engine/chunk_protocol.hpp"

#include "engine/cbor/cbor_error.hpp"
#include "engine/cbor/cbor_reader.hpp"
#include "engine/cbor/cbor_writer.hpp"
#include "engine/cbor/struct_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <utility>

namespace quibex::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using p2p::IoError;
using p2p::IoErrorKind;

IoError invalid_data(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

Bytes encode(const ChunkRequest& request) {
  cbor::CborWriter writer(12 + request.chunk_id.size());
  writer.map(1);
  writer.text("chunk_id");
  writer.text(request.chunk_id);
  return std::move(writer).take();
}

Bytes encode(const ChunkResponse& response) {
  cbor::CborWriter writer(32 + response.data.size() + (response.error ? response.error->size() : 0));
  writer.map(3);
  writer.text("found");
  writer.boolean(response.found);
  writer.text("data");
  writer.bytes(response.data);
  writer.text("error");
  if (response.error) {
    writer.text(*response.error);
  } else {
    writer.null();
  }
  return std::move(writer).take();
}

ChunkRequest decode_request(std::span<const std::uint8_t> body) {
  ChunkRequest request;
  const cbor::FieldReader fields[] = {
      {"chunk_id", false, [&](cbor::CborReader& r) { request.chunk_id = cbor::read_string_field(r); }},
  };
  cbor::CborReader reader(body);
  cbor::read_whole_struct(reader, "ChunkRequest", fields);
  return request;
}

ChunkResponse decode_response(std::span<const std::uint8_t> body) {
  ChunkResponse response;
  const cbor::FieldReader fields[] = {
      {"found", false, [&](cbor::CborReader& r) { response.found = cbor::read_bool_field(r); }},
      {"data", false, [&](cbor::CborReader& r) { response.data = cbor::read_byte_array_field(r); }},
      {"error", true, [&](cbor::CborReader& r) { response.error = cbor::read_optional_string_field(r); }},
  };
  cbor::CborReader reader(body);
  cbor::read_whole_struct(reader, "ChunkResponse", fields);
  return response;
}

// The body of one frame. The announced length is checked before anything of the body is
// read or allocated, so a peer cannot make us hold more than `limit` bytes per stream.
boost::asio::awaitable<Bytes> read_frame(p2p::ByteStream& stream, std::uint32_t limit, std::string_view kind) {
  std::array<std::uint8_t, 4> prefix{};
  co_await p2p::read_exact(stream, prefix);
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > limit) throw p2p::IoException(invalid_data(fmt::format("{} too large: {} > {}", kind, length, limit)));
  Bytes body(length);
  co_await p2p::read_exact(stream, body);
  co_return body;
}

template <class Record>
boost::asio::awaitable<Result<Record, IoError>> read_record(p2p::ByteStream& stream, std::uint32_t limit,
                                                           std::string_view kind,
                                                           Record (*decode)(std::span<const std::uint8_t>)) {
  std::optional<IoError> failure;
  try {
    const Bytes body = co_await read_frame(stream, limit, kind);
    try {
      co_return decode(body);
    } catch (const cbor::CborError& e) {
      failure = invalid_data(fmt::format("CBOR decode error: {}", e.what()));
    }
  } catch (const p2p::IoException& e) {
    failure = e.error();
  }
  co_return fail(std::move(*failure));
}

template <class Record>
boost::asio::awaitable<Result<void, IoError>> write_record(p2p::ByteStream& stream, const Record& record) {
  Bytes body;
  try {
    body = encode(record);
  } catch (const cbor::CborError& e) {
    co_return fail(invalid_data(fmt::format("CBOR encode error: {}", e.what())));
  }
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return fail(invalid_data(fmt::format("CBOR encode error: body of {} bytes exceeds a frame", body.size())));
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(length >> 24),
                                           static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  std::optional<IoError> failure;
  try {
    co_await stream.write_all(prefix);
    co_await stream.write_all(body);
    co_await stream.close_write();
  } catch (const p2p::IoException& e) {
    failure = e.error();
  }
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void, IoError>{};
}

// Quotes a text the way the response's text form shows it: quotes, backslashes and control
// characters (C0, DEL and C1) escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string to_string(const ChunkResponse& response) {
  std::string out = fmt::format("ChunkResponse {{ found: {}, data: [{}], error: ", response.found,
                                fmt::join(response.data, ", "));
  out += response.error ? fmt::format("Some({})", quoted_text(*response.error)) : "None";
  out += " }";
  return out;
}

ChunkCodec::Outcome<ChunkRequest> ChunkCodec::read_request(std::string_view, p2p::ByteStream& stream) const {
  return read_record<ChunkRequest>(stream, kMaxChunkRequestBody, "request", &decode_request);
}

ChunkCodec::Outcome<ChunkResponse> ChunkCodec::read_response(std::string_view, p2p::ByteStream& stream) const {
  return read_record<ChunkResponse>(stream, kMaxChunkResponseBody, "response", &decode_response);
}

ChunkCodec::Outcome<void> ChunkCodec::write_request(std::string_view, p2p::ByteStream& stream,
                                                    ChunkRequest request) const {
  co_return co_await write_record(stream, request);
}

ChunkCodec::Outcome<void> ChunkCodec::write_response(std::string_view, p2p::ByteStream& stream,
                                                     ChunkResponse response) const {
  co_return co_await write_record(stream, response);
}

}  // namespace quibex::engine
