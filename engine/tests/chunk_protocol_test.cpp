/*
 * Tests the codec that carries chunk requests and responses over a byte stream as a 4-byte
 * big-endian length followed by a CBOR body. The fixture joins the two ends of a memory pipe: one
 * side is driven by the codec, the other sends or collects raw bytes, so the wire form is checked
 * apart from the codec's own reading of it. Two hand-made streams stand in where a test must see
 * single writes or make every operation fail. Failures come back as IoError values in a Result,
 * and the tests tell stream errors, size refusals and CBOR errors apart by kind and message.
 */
#include "engine/chunk_protocol.hpp"
#include "engine/timings.hpp"

#include "common/async/runtime.hpp"
#include "common/async/time.hpp"
#include "engine/tests/cbor_bytes.hpp"
#include "p2p/core/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quibex::engine {
namespace {

using namespace quibex::engine::testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using p2p::ByteStream;
using p2p::IoError;
using p2p::IoErrorKind;

// Highest byte first: 262169 is 0x00040019 and gives 00 04 00 19.
Bytes length_prefix(std::uint32_t length) {
  return raw({static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
              static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)});
}

Bytes frame(const Bytes& body) { return length_prefix(static_cast<std::uint32_t>(body.size())) + body; }

// 64 characters are too many for a length inside the initial byte, so on the wire such an
// identifier follows the two-byte head 0x78 0x40.
std::string hex_id(char digit = 'a') { return std::string(64, digit); }

// How the writer begins a found response whose data needs a 4-byte length.
Bytes found_body_prefix(std::uint32_t data_size) {
  // These are 18 bytes: map head 1, "found" 6, true 1, "data" 5, and 5 for 0x5A with its length.
  // With the 7 bytes of "error" and null after the data, a found body is 25 bytes longer than its
  // data. The 4-byte length is the shortest form only from 65536 bytes of data on.
  return raw({0xA3}) + text("found") + kTrue + text("data") + raw({0x5A}) + length_prefix(data_size);
}

// Receives whatever the peer sends until it closes its sending side.
awaitable<Bytes> read_to_end(ByteStream& stream) {
  Bytes out;
  // A read of zero bytes means the end of the stream and stops the loop. Only the first n bytes
  // are appended on each pass, as the rest of the buffer may still hold bytes of an earlier read.
  std::array<std::uint8_t, 4096> buffer{};
  while (const std::size_t n = co_await stream.read_some(buffer)) out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  co_return out;
}

// Decode errors carry a message with a fixed prefix, unlike the bare errors of a stream that ends
// early. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_decode_error(const IoError& error, std::string_view detail) {
  EXPECT_EQ(error.kind, IoErrorKind::InvalidData);
  ASSERT_TRUE(error.message.has_value()) << error.debug();
  EXPECT_TRUE(error.message->starts_with("CBOR decode error: ")) << *error.message;
  EXPECT_NE(error.message->find(detail), std::string::npos) << *error.message << " lacks " << detail;
}

// Fixture that runs coroutines to their end from ordinary test bodies and offers the same helpers
// for both record types. The tests name the record as a template argument or pass it in, and
// read_one() and write_one() pick the codec call that belongs to it.
class ChunkCodecTest : public ::testing::Test {
 protected:
  // Every exchange is bounded: a codec that waits for bytes that never come fails the test
  // instead of hanging it.
  template <class T>
  T run(awaitable<T> task) {
    // An empty outcome means the time ran out. It is turned into an exception, which GoogleTest
    // reports as a failure of the running test.
    auto outcome = runtime_.block_on(async::with_timeout(std::move(task), 10s));
    if (!outcome) throw std::runtime_error("exchange did not finish in time");
    return std::move(*outcome);
  }

  template <class Record>
  awaitable<Result<Record, IoError>> read_one(ByteStream& stream) {
    // This is no coroutine: it hands on the codec's own awaitable. Any record type other than
    // ChunkRequest is read as a response.
    if constexpr (std::is_same_v<Record, ChunkRequest>) return codec_.read_request(kChunkProtocolName, stream);
    else return codec_.read_response(kChunkProtocolName, stream);
  }
  // Overloaded on the record type so that wire_of() can be written once for both.
  awaitable<Result<void, IoError>> write_one(ByteStream& stream, ChunkRequest request) {
    return codec_.write_request(kChunkProtocolName, stream, std::move(request));
  }
  awaitable<Result<void, IoError>> write_one(ByteStream& stream, ChunkResponse response) {
    return codec_.write_response(kChunkProtocolName, stream, std::move(response));
  }

  // What the writer puts on the wire for one record, read by the peer up to the end of the stream.
  template <class Record>
  Bytes wire_of(Record record) {
    // The lambda captures by reference and is a temporary. That holds because run() blocks inside
    // the same expression, so the lambda and the record outlive the coroutine.
    return run([&]() -> awaitable<Bytes> {
      auto [writer, reader] = p2p::make_memory_pipe();
      // The write is awaited to its end before the first read, so the pipe has to hold a whole
      // frame: up to 307,205 bytes in the test of the limits.
      const auto written = co_await write_one(*writer, std::move(record));
      if (!written) throw std::runtime_error(written.error().debug());
      // This ends only because the codec closes its sending side after the frame; otherwise the
      // read would wait until run() gives up.
      co_return co_await read_to_end(*reader);
    }());
  }

  // The peer sends `wire` and closes its side; the codec reads one record.
  template <class Record>
  Result<Record, IoError> read_from(const Bytes& wire) {
    return run([&]() -> awaitable<Result<Record, IoError>> {
      auto [peer, local] = p2p::make_memory_pipe();
      co_await peer->write_all(wire);
      // Closing makes a codec that wants more bytes than `wire` holds see the end of the stream
      // instead of waiting.
      co_await peer->close_write();
      co_return co_await read_one<Record>(*local);
    }());
  }

  // The writer's frame for `record` is read back whole, or refused with `refusal`.
  template <class Record>
  void expect_read_back(const Record& record, const char* refusal) {
    const auto read = read_from<Record>(wire_of(record));
    // A null `refusal` means the record must come back equal. Otherwise the whole error is
    // compared, kind and message.
    if (refusal) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), IoError::custom(IoErrorKind::InvalidData, refusal));
    } else {
      ASSERT_TRUE(read) << read.error().debug();
      EXPECT_EQ(*read, record);
    }
  }

  // The error of a read expected to fail.
  template <class Record>
  awaitable<IoError> failure_of(ByteStream& stream) {
    auto read = co_await read_one<Record>(stream);
    // An unexpected success becomes an exception, because there is no error to return.
    if (read) throw std::runtime_error("read succeeded");
    co_return read.error();
  }

  // GoogleTest builds a new fixture for each test, so the runtime and the codec are shared by the
  // exchanges of one test but not between tests.
  async::Runtime runtime_{2};
  ChunkCodec codec_;
};

TEST_F(ChunkCodecTest, RequestFrameIsExactAndReadsBack) {
  const ChunkRequest request{hex_id('c')};
  const Bytes wire = wire_of(request);
  // 0x4C is 76: map head 1, key 9, string head 2 and 64 characters. With the prefix the frame is
  // 80 bytes long.
  EXPECT_EQ(wire, raw({0x00, 0x00, 0x00, 0x4C, 0xA1, 0x68}) + chars("chunk_id") + raw({0x78, 0x40}) + chars(hex_id('c')));

  const auto read = read_from<ChunkRequest>(wire);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, request);
}

TEST_F(ChunkCodecTest, FoundResponseForAFullChunkIsExactAndReadsBack) {
  ChunkResponse response{true, Bytes(262'144), std::nullopt};
  // The cast keeps the low eight bits. As 7 is odd, each run of 256 bytes holds every value once,
  // so lost or shifted bytes show up in the comparison.
  for (std::size_t i = 0; i < response.data.size(); ++i) response.data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes wire = wire_of(response);

  // 262,169 is the chunk's 262,144 bytes plus the 25 that surround them in the body; the 4 are the
  // length prefix.
  ASSERT_EQ(wire.size(), 4u + 262'169u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), length_prefix(262'169));
  const Bytes head = found_body_prefix(262'144);
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 4 + static_cast<std::ptrdiff_t>(head.size())), head);
  // The error key is written even when there is no error, with null as its value: 6 bytes for the
  // key and 1 for null.
  EXPECT_EQ(Bytes(wire.end() - 7, wire.end()), text("error") + kNull);
  EXPECT_TRUE(std::equal(response.data.begin(), response.data.end(), wire.begin() + 4 + static_cast<std::ptrdiff_t>(head.size())));

  const auto read = read_from<ChunkResponse>(wire);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, response);
}

// Keeps what each write hands over, with where the bytes came from.
class WriteRecordingStream final : public ByteStream {
 public:
  // The address is kept for comparison only. The bytes are copied because the caller's buffer need
  // not outlive the write.
  struct Write {
    const std::uint8_t* from;
    Bytes bytes;
  };
  std::vector<Write> writes;
  bool closed = false;

  // Zero bytes read is the end of the stream, so nothing ever arrives from this peer.
  awaitable<std::size_t> read_some(std::span<std::uint8_t>) override { co_return 0; }
  awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    writes.push_back({data.data(), Bytes(data.begin(), data.end())});
    co_return;
  }
  awaitable<void> close_write() override {
    closed = true;
    co_return;
  }
  void reset() override {}
};

// A chunk is a quarter of a megabyte on every answer: it goes to the stream from the
// response's own buffer, between the frame's head and tail, never copied into a frame first.
TEST_F(ChunkCodecTest, FoundResponseIsWrittenFromTheChunksOwnBuffer) {
  ChunkResponse response{true, Bytes(262'144), std::nullopt};
  for (std::size_t i = 0; i < response.data.size(); ++i) response.data[i] = static_cast<std::uint8_t>(i * 13);
  const Bytes chunk = response.data;
  // Moving a vector hands over its heap buffer, so this address still identifies the chunk's data
  // after the response has been moved into the codec. The copy in `chunk` is taken first, for
  // comparing the content later.
  const std::uint8_t* const chunk_buffer = response.data.data();
  WriteRecordingStream stream;
  const auto written = run(codec_.write_response(kChunkProtocolName, stream, std::move(response)));
  ASSERT_TRUE(written) << written.error().debug();

  // Finds the write that starts at the chunk's own buffer. A codec that assembled the frame in a
  // new buffer would hand over another address.
  const auto carrying = std::find_if(stream.writes.begin(), stream.writes.end(),
                                     [&](const auto& write) { return write.from == chunk_buffer; });
  ASSERT_NE(carrying, stream.writes.end()) << "the chunk was copied before it was written";
  // The whole chunk must go out in that single write, not just its first part.
  EXPECT_EQ(carrying->bytes, chunk);
  Bytes wire;
  // Joined in order, the writes must give the same frame as a codec that sends it in one piece,
  // however many writes there were.
  for (const auto& write : stream.writes) wire = wire + write.bytes;
  EXPECT_EQ(wire, length_prefix(262'169) + found_body_prefix(262'144) + chunk + text("error") + kNull);
  EXPECT_TRUE(stream.closed);
}

TEST_F(ChunkCodecTest, NotFoundResponseIsA36ByteBody) {
  const ChunkResponse response{false, {}, "chunk not found"};
  // The data key stays in the body with an empty byte string, 0x40. The sum is 1 + 6 + 1 + 5 + 1 +
  // 6 + 1 + 15 = 36, where 0x6F is the head of a 15-character text.
  const Bytes body = raw({0xA3}) + text("found") + kFalse + text("data") + raw({0x40}) + text("error") +
                     raw({0x6F}) + chars("chunk not found");
  ASSERT_EQ(body.size(), 36u);
  const Bytes wire = wire_of(response);
  EXPECT_EQ(wire, frame(body));

  const auto read = read_from<ChunkResponse>(wire);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, response);
}

TEST_F(ChunkCodecTest, WriterClosesItsSendingSideAndStaysReadable) {
  auto replies = run([&]() -> awaitable<Bytes> {
    auto [local, peer] = p2p::make_memory_pipe();
    const auto written = co_await codec_.write_request(kChunkProtocolName, *local, ChunkRequest{hex_id()});
    if (!written) throw std::runtime_error(written.error().debug());
    // 80 bytes are the whole frame for a 64-character identifier: 4 for the length and 76 for the
    // body.
    Bytes frame_bytes(80);
    co_await p2p::read_exact(*peer, frame_bytes);
    std::array<std::uint8_t, 1> after{};
    // A result of zero shows two things at once: no byte follows the frame, and the writer has
    // closed its side.
    if (co_await peer->read_some(after) != 0) throw std::runtime_error("bytes after the frame");
    // Only one direction is closed, so the reply must still reach the end that sent the request.
    co_await peer->write_all(chars("reply"));
    co_await peer->close_write();
    co_return co_await read_to_end(*local);
  }());
  EXPECT_EQ(replies, chars("reply"));
}

// Frames at and just over each limit, produced by the writer: the writer does not check,
// the reader does. A request body is 12 bytes plus the identifier; a found response body
// is 25 bytes plus the data.
TEST_F(ChunkCodecTest, ReaderEnforcesTheBodyLimits) {
  struct Case {
    bool request;
    std::size_t payload;
    const char* refusal;  // nullptr when the frame is read
  };
  // 12 + 244 = 256 and 25 + 307,175 = 307,200 are just allowed, and one byte more is refused. The
  // 12 and 25 hold only for payloads in these ranges, because the string head grows with the
  // length it states.
  const Case cases[] = {
      {true, 244, nullptr},
      {true, 245, "request too large: 257 > 256"},
      {false, 307'175, nullptr},
      {false, 307'176, "response too large: 307201 > 307200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    if (c.request) {
      expect_read_back(ChunkRequest(std::string(c.payload, 'f')), c.refusal);
    } else {
      expect_read_back(ChunkResponse(true, Bytes(c.payload, 0x33), std::nullopt), c.refusal);
    }
  }
}

// The peer announces too long a body, sends four marker bytes and keeps the stream open.
// The reader must refuse at once (reading the body would wait for ever) and leave the
// marker unread.
TEST_F(ChunkCodecTest, OverLongFrameIsRefusedBeforeAnyBodyByteIsRead) {
  struct Case {
    bool request;
    std::uint32_t length;
    std::string refusal;
  };
  // The largest 32-bit length must appear in the message as 4294967295, so it may not turn
  // negative or wrap on its way to the comparison.
  const Case cases[] = {
      {true, 257, "request too large: 257 > 256"},
      {false, 307'201, "response too large: 307201 > 307200"},
      {true, 0xFFFF'FFFF, "request too large: 4294967295 > 256"},
      {false, 0xFFFF'FFFF, "response too large: 4294967295 > 307200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const auto [error, left] = run([&]() -> awaitable<std::pair<IoError, Bytes>> {
      auto [peer, local] = p2p::make_memory_pipe();
      co_await peer->write_all(length_prefix(c.length) + chars("BODY"));
      IoError error;
      if (c.request) {
        error = co_await failure_of<ChunkRequest>(*local);
      } else {
        error = co_await failure_of<ChunkResponse>(*local);
      }
      // These four bytes can be read only if the codec took the length prefix and nothing else.
      // Had it taken some of them, read_exact() would wait for bytes that never come and run()
      // would fail the test.
      Bytes left(4);
      co_await p2p::read_exact(*local, left);
      co_return std::pair{error, left};
    }());
    EXPECT_EQ(error, IoError::custom(IoErrorKind::InvalidData, c.refusal));
    EXPECT_EQ(left, chars("BODY"));
  }
}

TEST_F(ChunkCodecTest, StreamEndingEarlyIsABareUnexpectedEof) {
  // The stream ends before the prefix, inside it, or one byte short of the announced body. The
  // lengths 10 and 36 lie below both limits, so neither reader can refuse the size before it
  // notices the missing byte.
  const Bytes cases[] = {
      {},
      raw({0x00, 0x00}),
      length_prefix(10) + Bytes(9, 0xA0),
      length_prefix(36) + Bytes(35, 0x00),
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.size());
    const auto request = read_from<ChunkRequest>(wire);
    ASSERT_FALSE(request);
    // A bare error has no message. This separates a frame cut off by the stream from a complete
    // frame whose CBOR ends too soon, which is a decode error.
    EXPECT_EQ(request.error(), IoError::bare(IoErrorKind::UnexpectedEof));
    const auto response = read_from<ChunkResponse>(wire);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), IoError::bare(IoErrorKind::UnexpectedEof));
  }
}

TEST_F(ChunkCodecTest, EmptyBodyIsADecodeError) {
  // A length of zero is a complete frame, so the stream is not at fault: the decoder is given no
  // bytes and finds no item.
  const auto request = read_from<ChunkRequest>(length_prefix(0));
  ASSERT_FALSE(request);
  expect_decode_error(request.error(), "end of input");
  const auto response = read_from<ChunkResponse>(length_prefix(0));
  ASSERT_FALSE(response);
  expect_decode_error(response.error(), "end of input");
}

TEST_F(ChunkCodecTest, BytesAfterTheFrameStayOnTheStream) {
  // The frame's body is {"chunk_id": "id"}; one more byte follows it on the stream.
  const Bytes wire = frame(raw({0xA1}) + text("chunk_id") + text("id")) + raw({0x99});
  // The body is 1 + 9 + 3 = 13 bytes. The codec must stop after exactly those and not read ahead,
  // or 0x99 would be lost to whoever uses the stream next.
  const auto [request, next] = run([&]() -> awaitable<std::pair<Result<ChunkRequest, IoError>, Bytes>> {
    auto [peer, local] = p2p::make_memory_pipe();
    co_await peer->write_all(wire);
    co_await peer->close_write();
    auto read = co_await read_one<ChunkRequest>(*local);
    Bytes rest = co_await read_to_end(*local);
    co_return std::pair{std::move(read), std::move(rest)};
  }());
  ASSERT_TRUE(request) << request.error().debug();
  EXPECT_EQ(request->chunk_id, "id");
  EXPECT_EQ(next, raw({0x99}));
}

// Outcome of one reader case: the record read, or a text that the decode error must contain.
template <class Record>
using Expected = std::variant<Record, std::string>;

// One body for the reader, without its length prefix, which the test adds with frame().
template <class Record>
struct ReaderCase {
  const char* name;
  Bytes body;
  Expected<Record> expected;
};

template <class Record>
void check(const ReaderCase<Record>& c, const Result<Record, IoError>& read) {
  SCOPED_TRACE(c.name);
  // get_if gives a null pointer when the case holds an error text instead of a record. An ASSERT
  // that fails here ends only this call, so the remaining cases still run.
  if (const auto* record = std::get_if<Record>(&c.expected)) {
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, *record);
  } else {
    ASSERT_FALSE(read) << "accepted";
    expect_decode_error(read.error(), std::get<std::string>(c.expected));
  }
}

// A record may come as a map or as an array. Map keys may be text, byte strings or the positions
// 0, 1 and 2 for found, data and error, in any order; unknown names and positions are skipped with
// their values. Only the error may be left out of a map, whereas the array form needs exactly
// three elements.
TEST_F(ChunkCodecTest, ResponseReaderAcceptsTheLenientFormsAndRefusesTheRest) {
  using R = ChunkResponse;
  // Key and value pairs from which the rows are built. The map head in front must count them: 0xA2
  // for two pairs, 0xA3 for three.
  const Bytes found = text("found") + kTrue;
  const Bytes data = text("data") + bstr("ab");
  const Bytes no_error = text("error") + kNull;
  // The record that the accepted rows must give unless they name another one.
  const R ab{true, chars("ab"), std::nullopt};
  const std::string too_few = "struct ChunkResponse with 3 elements";
  // Data may be a byte string, a text or an array of integers from 0 to 255; 0x19 0x01 0x00 is 256
  // and 0x20 is -1, so both are refused. The record counts as one level of nesting: with 126
  // arrays or tags inside it makes 127, and one more is refused even under a key that is otherwise
  // ignored. In the last row the frame is complete but 0x45 announces five bytes where one
  // follows, hence a decode error.
  const ReaderCase<R> cases[] = {
      {"extra key, any value, ignored",
       raw({0xA4}) + found + data + no_error + text("extra") + raw({0xBF}) + text("f") +
           raw({0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) + text("i") + raw({0x5F}) + bstr("x") + kBreak + kBreak,
       ab},
      {"error missing", raw({0xA2}) + found + data, ab},
      {"error as text", raw({0xA3}) + text("found") + kFalse + text("data") + raw({0x40}) + text("error") +
                            text("read error: x"),
       R{false, {}, "read error: x"}},
      {"keys in another order", raw({0xA3}) + no_error + data + found, ab},
      {"data missing", raw({0xA2}) + found + no_error, "missing field `data`"},
      {"found missing", raw({0xA2}) + data + no_error, "missing field `found`"},
      {"found twice", raw({0xA4}) + found + data + text("found") + kFalse + no_error, "duplicate field `found`"},
      {"found as integer", raw({0xA2}) + text("found") + raw({0x01}) + data, "expected a boolean"},
      {"data as array of small integers", raw({0xA2}) + found + text("data") + raw({0x83, 0x00, 0x18, 0xFF, 0x07}),
       R{true, raw({0, 255, 7}), std::nullopt}},
      {"data as indefinite array", raw({0xA2}) + found + text("data") + raw({0x9F, 0x01, 0x02, 0xFF}),
       R{true, raw({1, 2}), std::nullopt}},
      {"data array element over 255", raw({0xA2}) + found + text("data") + raw({0x81, 0x19, 0x01, 0x00}), "u8"},
      {"data array element negative", raw({0xA2}) + found + text("data") + raw({0x81, 0x20}), "u8"},
      {"data null", raw({0xA2}) + found + text("data") + kNull, "expected byte array"},
      {"data as map", raw({0xA2}) + found + text("data") + raw({0xA0}), "expected byte array"},
      {"data as text", raw({0xA2}) + found + text("data") + text("ab"), ab},
      {"data as indefinite byte string", raw({0xA2}) + found + text("data") + raw({0x5F}) + bstr("a") + bstr("b") +
                                             kBreak,
       ab},
      {"positional keys", raw({0xA3, 0x00}) + kTrue + raw({0x01}) + bstr("ab") + raw({0x02}) + kNull, ab},
      {"position 3 ignored", raw({0xA3, 0x00}) + kTrue + raw({0x01}) + bstr("ab") + raw({0x03, 0x82, 0x01, 0x02}),
       ab},
      {"byte-string keys", raw({0xA3}) + bstr("found") + kTrue + bstr("data") + bstr("ab") + bstr("error") + kNull,
       ab},
      {"indefinite map", raw({0xBF}) + found + data + no_error + kBreak, ab},
      {"array form", raw({0x83}) + kTrue + bstr("ab") + kNull, ab},
      {"indefinite array form", raw({0x9F}) + kFalse + bstr("") + text("e") + kBreak, R{false, {}, "e"}},
      {"array with two elements", raw({0x82}) + kTrue + bstr("ab"), too_few},
      {"indefinite array with two elements", raw({0x9F}) + kTrue + bstr("ab") + kBreak, too_few},
      {"array with four elements", raw({0x84}) + kTrue + bstr("ab") + kNull + kNull, "trailing"},
      {"tags in front of the record and a value", raw({0xC0, 0xD8, 0x40, 0xA2}) + found + text("data") +
                                                       raw({0xD8, 0x18}) + bstr("ab"),
       ab},
      {"tag in front of a key", raw({0xA2, 0xC1}) + text("found") + kTrue + data, ab},
      {"error not UTF-8", raw({0xA3}) + found + data + text("error") + raw({0x62, 0xFF, 0xFE}), "UTF-8"},
      {"error as byte string of UTF-8", raw({0xA3}) + found + data + text("error") + bstr("é"), R{true, chars("ab"), "é"}},
      {"error as byte string not UTF-8", raw({0xA3}) + found + data + text("error") + raw({0x41, 0xC0}), "UTF-8"},
      {"error as indefinite text", raw({0xA3}) + found + data + text("error") + raw({0x7F}) + text("a") + text("b") +
                                       kBreak,
       R{true, chars("ab"), "ab"}},
      {"negative key", raw({0xA3, 0x20}) + kTrue + data + no_error, "expected field identifier"},
      {"boolean key", raw({0xA3}) + kTrue + kTrue + data + no_error, "expected field identifier"},
      {"null key", raw({0xA3}) + kNull + kTrue + data + no_error, "expected field identifier"},
      {"float key", raw({0xA3, 0xF9, 0x3C, 0x00}) + kTrue + data + no_error, "expected field identifier"},
      {"array key", raw({0xA3, 0x80}) + kTrue + data + no_error, "expected field identifier"},
      {"map key", raw({0xA3, 0xA0}) + kTrue + data + no_error, "expected field identifier"},
      {"integer at the top", raw({0x05}), "expected struct ChunkResponse"},
      {"text at the top", text("found"), "expected struct ChunkResponse"},
      {"one more byte in the body", raw({0xA2}) + found + data + raw({0x00}), "trailing data"},
      {"127 levels", raw({0xA3}) + found + data + text("deep") + nested_arrays(126), ab},
      {"128 levels", raw({0xA3}) + found + data + text("deep") + nested_arrays(127), "nesting"},
      {"127 levels with tags", raw({0xA2}) + text("found") + repeat(raw({0xC1}), 126) + kTrue + data, ab},
      {"128 levels with tags", raw({0xA2}) + text("found") + repeat(raw({0xC1}), 127) + kTrue + data, "nesting"},
      {"cut inside the record", raw({0xA2}) + found + text("data") + raw({0x45, 0x01}), "end of input"},
  };
  // Each body gets a correct length prefix, so whatever is refused here is refused by the decoder
  // and not for its size.
  for (const auto& c : cases) check(c, read_from<ChunkResponse>(frame(c.body)));
}

// The request has a single field, so position 0 and the name chunk_id mean the same thing. Giving
// both in one map is a duplicate, and the array form must have exactly one element.
TEST_F(ChunkCodecTest, RequestReaderAcceptsTheLenientFormsAndRefusesTheRest) {
  using R = ChunkRequest;
  const R id{"abc"};
  // The identifier may be text or a byte string, but its bytes must be UTF-8 either way. Integers
  // and null are refused, not converted.
  const ReaderCase<R> cases[] = {
      {"positional key", raw({0xA1, 0x00}) + text("abc"), id},
      {"byte-string key", raw({0xA1}) + bstr("chunk_id") + text("abc"), id},
      {"value as byte string of UTF-8", raw({0xA1}) + text("chunk_id") + bstr("abc"), id},
      {"value as indefinite text", raw({0xA1}) + text("chunk_id") + raw({0x7F}) + text("ab") + text("c") + kBreak, id},
      {"unknown keys around it", raw({0xA3}) + text("x") + raw({0x01}) + text("chunk_id") + text("abc") + raw({0x07}) +
                                     kNull,
       id},
      {"array form", raw({0x81}) + text("abc"), id},
      {"empty array", raw({0x80}), "struct ChunkRequest with 1 element"},
      {"array with two elements", raw({0x82}) + text("abc") + text("abc"), "trailing"},
      {"empty map", raw({0xA0}), "missing field `chunk_id`"},
      {"given twice", raw({0xA2}) + text("chunk_id") + text("abc") + raw({0x00}) + text("abc"),
       "duplicate field `chunk_id`"},
      {"value not UTF-8", raw({0xA1}) + text("chunk_id") + raw({0x61, 0xFF}), "UTF-8"},
      {"value as integer", raw({0xA1}) + text("chunk_id") + raw({0x01}), "expected a string"},
      {"value null", raw({0xA1}) + text("chunk_id") + kNull, "expected a string"},
      {"text at the top", text("abc"), "expected struct ChunkRequest"},
  };
  for (const auto& c : cases) check(c, read_from<ChunkRequest>(frame(c.body)));
}

// A stream whose every operation fails with one given error.
class FailingStream final : public ByteStream {
 public:
  explicit FailingStream(IoError error) : error_(std::move(error)) {}
  // None of these functions is a coroutine, so the exception leaves the call itself and not the
  // co_await that follows. The codec has to make the call, too, where it catches IoException.
  awaitable<std::size_t> read_some(std::span<std::uint8_t>) override { throw p2p::IoException(error_); }
  awaitable<void> write_all(std::span<const std::uint8_t>) override { throw p2p::IoException(error_); }
  awaitable<void> close_write() override { throw p2p::IoException(error_); }
  void reset() override {}

 private:
  IoError error_;
};

TEST_F(ChunkCodecTest, StreamFailuresArePassedOnUnchanged) {
  // Two bare kinds and one with a message, so that a codec that dropped or reworded the message
  // would be noticed.
  const IoError errors[] = {
      IoError::bare(IoErrorKind::ConnectionReset),
      IoError::bare(IoErrorKind::WriteZero),
      IoError::custom(IoErrorKind::Other, "yamux stream reset"),
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error.debug());
    FailingStream stream(error);
    // All four codec calls must turn the exception into an error in their result. Comparing whole
    // errors also shows that no CBOR prefix was added to a failure of the stream.
    const auto request = run(codec_.read_request(kChunkProtocolName, stream));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), error);
    const auto response = run(codec_.read_response(kChunkProtocolName, stream));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), error);
    const auto wrote_request = run(codec_.write_request(kChunkProtocolName, stream, ChunkRequest{hex_id()}));
    ASSERT_FALSE(wrote_request);
    EXPECT_EQ(wrote_request.error(), error);
    const auto wrote_response = run(codec_.write_response(kChunkProtocolName, stream, ChunkResponse{true, {1}, {}}));
    ASSERT_FALSE(wrote_response);
    EXPECT_EQ(wrote_response.error(), error);
  }
}

TEST_F(ChunkCodecTest, ResetStreamFailsTheRead) {
  const auto read = run([&]() -> awaitable<Result<ChunkResponse, IoError>> {
    auto [peer, local] = p2p::make_memory_pipe();
    // The reader's own end is reset before the read starts. The result must be ConnectionReset and
    // not UnexpectedEof, which stands for a peer that closed in the middle of a frame.
    local->reset();
    co_return co_await read_one<ChunkResponse>(*local);
  }());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), IoError::bare(IoErrorKind::ConnectionReset));
}

TEST_F(ChunkCodecTest, RecordThatCannotBeEncodedIsRefusedBeforeAnythingIsWritten) {
  const auto [written, wire] = run([&]() -> awaitable<std::pair<Result<void, IoError>, Bytes>> {
    auto [local, peer] = p2p::make_memory_pipe();
    // The byte 0xFF never occurs in UTF-8, so the error text cannot be written as CBOR text.
    auto result = co_await codec_.write_response(kChunkProtocolName, *local, ChunkResponse{false, {}, "bad \xFF"});
    // Closed here by the test, so that read_to_end() finishes whether or not the refused write
    // closed the stream.
    co_await local->close_write();
    Bytes received = co_await read_to_end(*peer);
    co_return std::pair{std::move(result), std::move(received)};
  }());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::InvalidData);
  ASSERT_TRUE(written.error().message);
  EXPECT_TRUE(written.error().message->starts_with("CBOR encode error: ")) << *written.error().message;
  // Not even the length prefix may have gone out: the encoding has to succeed before the first
  // write, or the peer would be left with half a frame.
  EXPECT_TRUE(wire.empty());
}

TEST(ChunkResponseText, ShowsEveryFieldForLogLines) {
  const std::pair<ChunkResponse, std::string> cases[] = {
      {{true, {1, 2, 255}, std::nullopt}, "ChunkResponse { found: true, data: [1, 2, 255], error: None }"},
      {{false, {}, "chunk not found"}, R"(ChunkResponse { found: false, data: [], error: Some("chunk not found") })"},
      {{false, {}, "q\"b\\n\nt\tz\x01\x7f\xc2\x85é"},
       R"(ChunkResponse { found: false, data: [], error: Some("q\"b\\n\nt\tz\u{1}\u{7f}\u{85}é") })"},
      {{false, {}, std::string("\0", 1)}, R"(ChunkResponse { found: false, data: [], error: Some("\0") })"},
  };
  for (const auto& [response, expected] : cases) EXPECT_EQ(to_string(response), expected);
}

// The values are written out as literals so that changing a constant fails here and has to be a
// deliberate step. The response limit leaves room for 307,175 bytes of data, well above the
// 262,144 of a full chunk.
TEST(ChunkProtocolSettings, NameAndLimits) {
  EXPECT_EQ(kChunkProtocolName, "/quibex/chunk/1.0.0");
  EXPECT_EQ(kChunkProtocolName.size(), 19u);
  EXPECT_EQ(kChunkMaxConcurrentStreams, 100u);
  // Read from a default-built Timings, so this pins the value that applies when nothing else is
  // set.
  EXPECT_EQ(Timings{}.chunk_request_timeout, std::chrono::seconds(90));
  EXPECT_EQ(kMaxChunkRequestBody, 256u);
  EXPECT_EQ(kMaxChunkResponseBody, 307'200u);
}

}  // namespace
}  // namespace quibex::engine
