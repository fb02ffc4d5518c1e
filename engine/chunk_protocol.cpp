#include "engine/chunk_protocol.hpp"

#include "engine/cbor/cbor_error.hpp"
#include "engine/cbor/cbor_reader.hpp"
#include "engine/cbor/cbor_writer.hpp"
#include "engine/cbor/struct_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace quibex::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using p2p::IoError;
using p2p::IoErrorKind;

IoError invalid_data(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

// A frame as it goes out: its length prefix and the CBOR before the bulk of the body in
// `head`, the bulk itself where it already lies, and the CBOR after it in `tail`, so that a
// chunk is written without being copied into a frame first.
struct Frame {
  Bytes head = Bytes(4);  // the prefix is filled in once the length is known
  std::span<const std::uint8_t> bulk;
  Bytes tail;
};

Frame encode(const ChunkRequest& request) {
  cbor::CborWriter writer(12 + request.chunk_id.size());
  writer.map(1);
  writer.text("chunk_id");
  writer.text(request.chunk_id);
  Frame frame;
  auto body = std::move(writer).take();
  frame.head.insert(frame.head.end(), body.begin(), body.end());
  return frame;
}

Frame encode(const ChunkResponse& response) {
  cbor::CborWriter head(40);
  head.map(3);
  head.text("found");
  head.boolean(response.found);
  head.text("data");
  head.bytes_head(response.data.size());
  cbor::CborWriter tail(16 + (response.error ? response.error->size() : 0));
  tail.text("error");
  if (response.error) {
    tail.text(*response.error);
  } else {
    tail.null();
  }
  Frame frame;
  auto head_bytes = std::move(head).take();
  frame.head.insert(frame.head.end(), head_bytes.begin(), head_bytes.end());
  frame.bulk = response.data;
  frame.tail = std::move(tail).take();
  return frame;
}

ChunkRequest decode_request(Bytes body) {
  ChunkRequest request;
  const cbor::FieldReader fields[] = {
      {"chunk_id", false, [&](cbor::CborReader& r) { request.chunk_id = cbor::read_string_field(r); }},
  };
  cbor::CborReader reader(body);
  cbor::read_whole_struct(reader, "ChunkRequest", fields);
  return request;
}

// A plain byte string as data (what every writer sends) is not copied out: once the whole
// body has been checked, the chunk is moved to the front of the body's own buffer, which then
// becomes the response's data.
ChunkResponse decode_response(Bytes body) {
  ChunkResponse response;
  std::optional<std::pair<std::size_t, std::size_t>> data_in_place;  // offset, length
  const cbor::FieldReader fields[] = {
      {"found", false, [&](cbor::CborReader& r) { response.found = cbor::read_bool_field(r); }},
      {"data", false,
       [&](cbor::CborReader& r) {
         const auto head = r.peek();
         if (head.major != cbor::Major::Bytes || head.indefinite()) {
           data_in_place.reset();
           response.data = cbor::read_byte_array_field(r);
           return;
         }
         r.skip();
         const auto length = static_cast<std::size_t>(head.argument);
         data_in_place.emplace(r.offset() - length, length);
         response.data.clear();
       }},
      {"error", true, [&](cbor::CborReader& r) { response.error = cbor::read_optional_string_field(r); }},
  };
  {
    cbor::CborReader reader(body);
    cbor::read_whole_struct(reader, "ChunkResponse", fields);
  }
  if (data_in_place) {
    const auto [offset, length] = *data_in_place;
    std::memmove(body.data(), body.data() + offset, length);
    body.resize(length);
    response.data = std::move(body);
  }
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
                                                           std::string_view kind, Record (*decode)(Bytes)) {
  std::optional<IoError> failure;
  try {
    Bytes body = co_await read_frame(stream, limit, kind);
    try {
      co_return decode(std::move(body));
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
  Frame frame;
  try {
    frame = encode(record);
  } catch (const cbor::CborError& e) {
    co_return fail(invalid_data(fmt::format("CBOR encode error: {}", e.what())));
  }
  const std::size_t body_size = frame.head.size() - 4 + frame.bulk.size() + frame.tail.size();
  if (body_size > std::numeric_limits<std::uint32_t>::max()) {
    co_return fail(invalid_data(fmt::format("CBOR encode error: body of {} bytes exceeds a frame", body_size)));
  }
  const auto length = static_cast<std::uint32_t>(body_size);
  frame.head[0] = static_cast<std::uint8_t>(length >> 24);
  frame.head[1] = static_cast<std::uint8_t>(length >> 16);
  frame.head[2] = static_cast<std::uint8_t>(length >> 8);
  frame.head[3] = static_cast<std::uint8_t>(length);
  std::optional<IoError> failure;
  try {
    co_await stream.write_all(frame.head);
    if (!frame.bulk.empty()) co_await stream.write_all(frame.bulk);
    if (!frame.tail.empty()) co_await stream.write_all(frame.tail);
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
