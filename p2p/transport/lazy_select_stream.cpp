#include "p2p/transport/lazy_select_stream.hpp"

#include "p2p/transport/multistream_select.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibex::p2p {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kRefused = "protocol not supported";
}  // namespace

IoError protocol_refused() { return IoError::custom(IoErrorKind::Other, std::string(kRefused)); }

bool is_protocol_refused(const IoError& error) {
  return error.kind == IoErrorKind::Other && error.message == kRefused;
}

LazySelectStream::LazySelectStream(std::unique_ptr<ByteStream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

// One write for proposal and data, so that they leave in one frame: a request is small, and
// the copy costs less than a frame of its own.
asio::awaitable<void> LazySelectStream::propose(std::span<const std::uint8_t> data) {
  proposed_ = true;
  std::vector<std::uint8_t> opening = lazy_proposal(protocol_);
  opening.insert(opening.end(), data.begin(), data.end());
  co_await inner_->write_all(opening);
}

asio::awaitable<void> LazySelectStream::read_answer() {
  auto answer = co_await read_lazy_answer(*inner_, protocol_);
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind == NegotiationError::Kind::Unsupported) throw IoException(protocol_refused());
    if (error.io) throw IoException(*error.io);
    throw IoException(IoError::custom(IoErrorKind::InvalidData, error.display()));
  }
  answered_ = true;
}

asio::awaitable<std::size_t> LazySelectStream::read_some(std::span<std::uint8_t> buffer) {
  if (!proposed_) co_await propose({});
  if (!answered_) co_await read_answer();
  co_return co_await inner_->read_some(buffer);
}

// A listener that refused takes what follows the proposal for another one and resets the
// stream, maybe before the rest of a request went out: the refusal, which arrived before the
// reset, is the failure to report. Once a write failed the stream is over, so this read
// cannot wait.
asio::awaitable<void> LazySelectStream::writing(asio::awaitable<void> write) {
  IoError failure;
  try {
    co_await std::move(write);
    co_return;
  } catch (const IoException& e) {
    if (answered_) throw;
    failure = e.error();
  }
  try {
    co_await read_answer();
  } catch (const IoException& e) {
    if (is_protocol_refused(e.error())) throw;
  }
  throw IoException(std::move(failure));
}

asio::awaitable<void> LazySelectStream::write_all(std::span<const std::uint8_t> data) {
  if (!proposed_) {
    co_await propose(data);
  } else {
    co_await writing(inner_->write_all(data));
  }
}

asio::awaitable<void> LazySelectStream::close_write() {
  if (!proposed_) co_await propose({});
  co_await writing(inner_->close_write());
}

void LazySelectStream::reset() { inner_->reset(); }

}  // namespace quibex::p2p
