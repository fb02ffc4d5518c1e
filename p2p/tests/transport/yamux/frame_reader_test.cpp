// The reader that cuts frames out of whatever the connection delivers, fed in every way a
// connection may split the bytes.

#include "p2p/transport/yamux/frame_reader.hpp"

#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/transport/yamux/raw_frames.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cstring>

namespace quibex::p2p::yamux::detail {
namespace {

using boost::asio::awaitable;
using p2p::test::Bytes;
using p2p::test::run_async;
using yamux::test::RawFrame;
using yamux::test::frame_bytes;

// Hands out `wire` in pieces of at most `piece` bytes, then ends.
class PiecewiseStream final : public ByteStream {
 public:
  PiecewiseStream(Bytes wire, std::size_t piece) : wire_(std::move(wire)), piece_(piece) {}
  // Each call gives the smallest of the room in `buffer`, the piece size and what is left of the
  // wire. With the wire used up that is 0, which is how a ByteStream tells its end, so no separate
  // end flag is needed.
  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, wire_.size() - offset_});
    std::memcpy(buffer.data(), wire_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  awaitable<void> write_all(std::span<const std::uint8_t>) override { co_return; }
  awaitable<void> close_write() override { co_return; }
  void reset() override {}

 private:
  Bytes wire_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// What one run of the reader came to. `frames` holds the whole frames in order and `last` the
// status that stopped the inner loop. `clean` says something only when `ended` is true: a run
// stopped by a refused header leaves both false.
struct FramesCut {
  std::vector<RawFrame> frames;
  FrameReader::Status last = FrameReader::Status::NeedMore;
  bool ended = false;
  bool clean = false;
};

// Drives the reader as a session would: take frames until next() has no more to give, then fill()
// from the stream, and again. It stops either at a status other than NeedMore, with `ended` left
// false, or when fill() reports that the stream is over. `data_limit` is the longest data payload
// the reader may accept.
FramesCut cut_frames(Bytes wire, std::size_t piece, std::uint32_t data_limit = kInitialWindow) {
  FramesCut out;
  run_async([&]() -> awaitable<void> {
    BufferPool pool(kHeaderSize + 64 * 1024, 4);
    const std::atomic<std::uint32_t> limit{data_limit};
    FrameReader reader(pool, limit);
    PiecewiseStream stream(std::move(wire), piece);
    for (;;) {
      FrameHeader header;
      Buffer payload;
      while ((out.last = reader.next(header, payload)) == FrameReader::Status::Frame) {
        const auto bytes = payload.span();
        // The payload is copied because `out` outlives the pool, which is local to this coroutine.
        out.frames.push_back({header, Bytes(bytes.begin(), bytes.end())});
      }
      // A refused header ends the run before another fill(), so whatever the stream still holds
      // stays unread.
      if (out.last != FrameReader::Status::NeedMore) co_return;
      bool clean = true;
      if (!co_await reader.fill(stream, clean)) {
        out.ended = true;
        out.clean = clean;
        co_return;
      }
    }
  });
  return out;
}

// Seven frames that differ in what the reader has to do: headers alone, a payload of 3 bytes, one
// longer than 64 KiB, one filling the whole initial window, and a data frame with no payload. For
// WindowUpdate and Ping the last header field is a value and not a payload size: the final frame
// says 1 << 20 and yet is followed by nothing.
std::vector<RawFrame> sample_frames() {
  return {
      {{FrameType::WindowUpdate, flag::kSyn, 1, 0}, {}},
      {{FrameType::Data, 0, 1, 3}, p2p::test::pattern(3, 1)},
      {{FrameType::Data, 0, 1, 70000}, p2p::test::pattern(70000, 2)},
      {{FrameType::Ping, flag::kSyn, 0, 77}, {}},
      {{FrameType::Data, 0, 3, kInitialWindow}, p2p::test::pattern(kInitialWindow, 3)},
      {{FrameType::Data, flag::kFin, 1, 0}, {}},
      {{FrameType::WindowUpdate, 0, 3, 1 << 20}, {}},
  };
}

Bytes wire_of(const std::vector<RawFrame>& frames) {
  Bytes wire;
  for (const auto& frame : frames) {
    const auto bytes = frame_bytes(frame.header, frame.payload);
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  return wire;
}

// The size check must come first, as the loop indexes both vectors by the size of `got`. ASSERT_EQ
// leaves only this helper when it fails; the calling test goes on with its other checks.
void expect_same(const std::vector<RawFrame>& got, const std::vector<RawFrame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header, want[i].header) << "frame " << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << "frame " << i;
  }
}

// Pieces that split headers, that end exactly on frame bounds now and then, and that hold
// many frames at once.
class FrameReaderPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameReaderPieces, YieldsEveryFrameInOrderThenACleanEnd) {
  const auto frames = sample_frames();
  const auto out = cut_frames(wire_of(frames), GetParam());
  expect_same(out.frames, frames);
  EXPECT_TRUE(out.ended);
  EXPECT_TRUE(out.clean);
}

// A header is 12 bytes, so 1 and 5 split it, 12 ends right behind the first one and 13 takes a
// byte of the next frame along. 65548 is 64 KiB plus a header, the size given to the pool in
// cut_frames. 1 << 22 is more than the whole wire, so there only the reader's own buffer bounds a
// read.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameReaderPieces, ::testing::Values(1, 5, 12, 13, 4096, 65548, 1 << 22));

TEST(FrameReader, AConnectionEndingInsideAFrameIsNotClean) {
  const auto frames = sample_frames();
  const Bytes wire = wire_of(frames);
  struct Cut {
    std::size_t dropped;   // bytes cut off the end
    std::size_t complete;  // frames still whole
  };
  // Inside the last header, and inside the large payload two frames before it.
  for (const auto cut : {Cut{7, 6}, Cut{2 * kHeaderSize + 1000, 4}}) {
    // Dropping 7 bytes leaves 5 of the last 12-byte header, so 6 frames stay whole. Dropping 2 *
    // 12 + 1000 takes the two frames without payload at the end and the last 1000 bytes of the
    // window-sized payload, so 4 stay whole.
    const auto out = cut_frames(Bytes(wire.begin(), wire.end() - static_cast<std::ptrdiff_t>(cut.dropped)), 4096);
    expect_same(out.frames, std::vector<RawFrame>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut.complete)));
    EXPECT_TRUE(out.ended);
    EXPECT_FALSE(out.clean) << "cut " << cut.dropped;
  }
}

// The limit is inclusive: a payload of exactly `grown` bytes passes, one byte more is TooLarge.
// Both are far beyond the initial window, so the reader has to go by the limit it was handed.
TEST(FrameReader, AGrownWindowTakesFramesAsLongAsItself) {
  constexpr std::uint32_t grown = 1 << 20;
  const std::vector<RawFrame> fits = {{{FrameType::Data, 0, 1, grown}, p2p::test::pattern(grown, 4)}};
  auto out = cut_frames(wire_of(fits), 65536, grown);
  expect_same(out.frames, fits);
  EXPECT_TRUE(out.clean);

  const std::vector<RawFrame> beyond = {{{FrameType::Data, 0, 1, grown + 1}, p2p::test::pattern(grown + 1, 5)}};
  out = cut_frames(wire_of(beyond), 65536, grown);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(out.last, FrameReader::Status::TooLarge);
}

// A header the reader must refuse, the status it must give for it, and the name that the case gets
// in the test's listing.
struct BadHeader {
  std::string name;
  Bytes header;
  FrameReader::Status status;
};

class FrameReaderRefuses : public ::testing::TestWithParam<BadHeader> {};

// A bad header is reported once it is complete, after the good frames before it and before
// its payload arrives.
TEST_P(FrameReaderRefuses, ABadHeaderAfterTheGoodFrames) {
  const auto good = sample_frames();
  auto wire = wire_of(good);
  const auto& bad = GetParam().header;
  wire.insert(wire.end(), bad.begin(), bad.end());
  const auto out = cut_frames(wire, 1000);
  expect_same(out.frames, good);
  EXPECT_EQ(out.last, GetParam().status);
  // No payload follows the bad header on the wire. A reader that waited for one would run into the
  // end of the stream and set `ended`.
  EXPECT_FALSE(out.ended);
}

// Encodes a valid data header for stream 1 and then overwrites its first two bytes, the version
// and the type, so that values which encode_header would not produce can be tried.
Bytes header_bytes(std::uint8_t version, std::uint8_t type, std::uint32_t length) {
  Bytes raw = frame_bytes({FrameType::Data, 0, 1, length});
  raw[0] = version;
  raw[1] = type;
  return raw;
}

// The first two cases each break a single field. The third is well formed, but its length is one
// more than the default `data_limit` of cut_frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReaderRefuses,
    ::testing::Values(BadHeader{"Version1", header_bytes(1, 0, 0), FrameReader::Status::Malformed},
                      BadHeader{"Type4", header_bytes(0, 4, 0), FrameReader::Status::Malformed},
                      BadHeader{"DataBeyondAnyWindow", header_bytes(0, 0, kInitialWindow + 1),
                                FrameReader::Status::TooLarge}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quibex::p2p::yamux::detail
