#include "engine/streaming/stream_handler.hpp"

#include "common/async/oneshot.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "engine/streaming/error_response.hpp"
#include "engine/streaming/fetch_chunk_for_stream.hpp"
#include "engine/streaming/load_manifest_for_stream.hpp"
#include "engine/streaming/parse_range_header.hpp"
#include "engine/streaming/plan_chunk_pieces.hpp"
#include "engine/streaming/spawn_prefetch.hpp"
#include "engine/streaming/streaming_logger.hpp"
#include "engine/valid_header_value.hpp"
#include "engine/validate_id.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>
#include <exception>
#include <optional>
#include <string_view>

namespace quibex::engine {

namespace http = boost::beast::http;

namespace {

// A Range value as the log shows it: quoted, a quote escaped, bytes outside visible ASCII (tab
// aside) as \x.., and cut short, since it comes from the client.
std::string range_debug_form(std::string_view value) {
  constexpr std::size_t kShown = 200;
  std::string out = "\"";
  for (const char c : value.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if ((byte >= 0x20 && byte <= 0x7e) || c == '\t') {
      out += c;
    } else {
      out += fmt::format("\\x{:x}", byte);
    }
  }
  if (value.size() > kShown) out += "...";
  return out + "\"";
}

bool is_range_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte <= 0x7e) || c == '\t')) return false;
  }
  return true;
}

struct FailureStatus {
  http::status status;
  std::optional<std::uint32_t> retry_seconds;
};

FailureStatus failure_status(std::string_view message) {
  if (message.find("timeout") != std::string_view::npos) return {http::status::gateway_timeout, 5};
  if (message.find("hash mismatch") != std::string_view::npos) return {http::status::bad_gateway, 10};
  if (message.find("not found") != std::string_view::npos) return {http::status::not_found, std::nullopt};
  return {http::status::service_unavailable, 3};
}

// The bytes of one piece: a chunk that holds fewer than the manifest promises cannot fill
// the promised body.
EngineResult<BodyPiece> piece_of(SharedChunk chunk, const ChunkPiece& piece) {
  if (piece.offset > chunk->size() || chunk->size() - piece.offset < piece.length) {
    return engine_error("chunk shorter than its manifest says");
  }
  return BodyPiece{std::move(chunk), static_cast<std::size_t>(piece.offset), static_cast<std::size_t>(piece.length)};
}

using PieceResult = EngineResult<BodyPiece>;

// Fetches the piece's chunk and cuts the piece out of it.
boost::asio::awaitable<PieceResult> fetch_piece(const StreamingState& state, const Manifest& manifest,
                                                const ChunkPiece& piece) {
  if (piece.chunk_index >= manifest.chunks.size()) co_return engine_error("chunk index out of bounds");
  auto chunk = co_await fetch_chunk_for_stream(state, manifest.chunks[static_cast<std::size_t>(piece.chunk_index)]);
  if (!chunk) co_return fail(std::move(chunk).error());
  co_return piece_of(std::move(*chunk), piece);
}

// One piece fetched in a task of its own, so that the next can be fetched beside it.
boost::asio::awaitable<void> fetch_piece_apart(std::shared_ptr<const StreamingState> state,
                                               std::shared_ptr<const Manifest> manifest, ChunkPiece piece,
                                               async::OneshotSender<PieceResult> fetched) {
  PieceResult result = engine_error("range piece not fetched");
  try {
    result = co_await fetch_piece(*state, *manifest, piece);
  } catch (const std::exception& error) {
    result = engine_error(error.what());
  }
  fetched.send(std::move(result));
}

// Pieces fetched at once ahead of the one being sent: reading and checking a stored chunk
// takes longer than sending it, so one fetch at a time would leave the socket waiting.
constexpr std::size_t kPiecesFetchedAhead = 3;

// The body of a range: the first piece, fetched before the head was decided, then the others,
// each fetched in a task of its own while the pieces before it are sent, so a connection holds
// at most four chunks' worth of body at once. The sender takes each piece straight from its
// fetch: a piece fetched already is taken without a turn through the scheduler. The read-ahead
// starts once the last piece is taken. Fetches still running when the body is dropped run to
// their end, and their pieces are dropped.
class RangePieces final : public BodyPieces {
 public:
  RangePieces(boost::asio::any_io_executor executor, std::shared_ptr<const StreamingState> state,
              std::shared_ptr<const Manifest> manifest, std::vector<ChunkPiece> plan, BodyPiece first)
      : executor_(std::move(executor)),
        state_(std::move(state)),
        manifest_(std::move(manifest)),
        plan_(std::move(plan)),
        first_(std::move(first)) {
    while (next_to_fetch_ < plan_.size() && fetching_.size() < kPiecesFetchedAhead) start_next();
  }

  boost::asio::awaitable<EngineResult<std::optional<BodyPiece>>> next() override {
    if (first_) {
      auto first = std::move(*first_);
      first_.reset();
      co_return std::optional(std::move(first));
    }
    if (fetching_.empty()) co_return std::nullopt;
    bool unanswered = false;
    auto received = fetching_.front().try_receive(unanswered);
    if (!received && !unanswered) received = co_await fetching_.front().async_receive(boost::asio::use_awaitable);
    fetching_.pop_front();
    PieceResult piece = received ? std::move(*received) : engine_error("range piece fetch ended unanswered");
    if (!piece) {
      stream_log::logger()->error("[streaming] fetch_byte_range failed: {}", log::escape(piece.error().message()));
      co_return fail(std::move(piece).error());
    }
    if (next_to_fetch_ < plan_.size()) {
      start_next();
    } else if (fetching_.empty()) {
      spawn_prefetch(executor_, state_, *manifest_, static_cast<std::size_t>(plan_.back().chunk_index) + 1);
    }
    co_return std::optional(std::move(*piece));
  }

 private:
  void start_next() {
    auto [sender, receiver] = async::make_oneshot<PieceResult>();
    auto fetch = fetch_piece_apart(state_, manifest_, plan_[next_to_fetch_++], std::move(sender));
    async::spawn_detached_beside(executor_, std::move(fetch), "range piece");
    fetching_.push_back(std::move(receiver));
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const StreamingState> state_;
  std::shared_ptr<const Manifest> manifest_;
  std::vector<ChunkPiece> plan_;
  std::optional<BodyPiece> first_;
  std::size_t next_to_fetch_ = 1;
  std::deque<async::OneshotReceiver<PieceResult>> fetching_;
};

HttpReply whole(HttpResponse response) { return HttpReply{std::move(response), nullptr}; }

}  // namespace

boost::asio::awaitable<HttpReply> stream_handler(std::shared_ptr<const StreamingState> state, std::string file_id,
                                             const HttpRequest& request) {
  const auto logger = stream_log::logger();
  if (auto valid = validate_id(file_id); !valid) {
    logger->warn("[streaming] invalid file_id rejected: {}", valid.error().message());
    co_return whole(error_response(http::status::bad_request, "invalid file_id: " + valid.error().message()));
  }
  logger->info("[streaming] request for file_id={}", file_id);
  const auto range_header = request.find(http::field::range);
  if (range_header != request.end()) logger->info("[streaming] Range header: {}", range_debug_form(range_header->value()));

  auto loaded = co_await load_manifest_for_stream(*state, file_id);
  if (!loaded) {
    const auto message = loaded.error().message();
    logger->error("[streaming] manifest not found: {}", log::escape(message));
    co_return whole(error_response(http::status::not_found, "manifest not found: " + message));
  }
  const std::shared_ptr<const Manifest> manifest = std::move(*loaded);
  const auto size = manifest->original_size;
  logger->info("[streaming] manifest found: {} chunks, size={}", manifest->chunks.size(), size);

  if (size == 0) {
    auto empty = error_response(http::status::no_content, "");
    co_return whole(std::move(empty));
  }

  std::optional<ByteRange> range;
  if (range_header != request.end() && is_range_text(range_header->value())) {
    range = parse_range_header(range_header->value(), size);
  }
  const auto status = range ? http::status::partial_content : http::status::ok;
  const auto [first, last] = range.value_or(ByteRange{0, size - 1});
  if (first > last || last >= size) {
    HttpResponse refused(http::status::range_not_satisfiable, 11);
    refused.set(http::field::content_range, fmt::format("bytes */{}", size));
    co_return whole(std::move(refused));
  }

  // The manifest's checks make the chunk size that of every shared file, never 0.
  auto plan = plan_chunk_pieces(first, last, manifest->chunk_size, manifest->chunks.size());
  logger->info("[streaming] fetching bytes {}-{}, need {} chunk(s)", first, last, plan.size());
  const auto executor = co_await boost::asio::this_coro::executor;
  PieceResult first_piece = engine_error("chunk index out of bounds");
  if (!plan.empty()) first_piece = co_await fetch_piece(*state, *manifest, plan.front());
  if (!first_piece) {
    const auto message = first_piece.error().message();
    logger->error("[streaming] fetch_byte_range failed: {}", log::escape(message));
    const auto [failed, retry] = failure_status(message);
    co_return whole(error_response_with_retry(failed, "chunk fetch failed: " + message, retry));
  }

  HttpResponse response(status, 11);
  response.set(http::field::content_type,
               is_valid_header_value(manifest->mime) ? manifest->mime : std::string("application/octet-stream"));
  response.set(http::field::content_length, std::to_string(last - first + 1));
  response.set(http::field::accept_ranges, "bytes");
  if (range) response.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, size));

  const bool head = request.method() == http::verb::head;
  if (plan.size() == 1) {
    spawn_prefetch(executor, state, *manifest, static_cast<std::size_t>(plan.front().chunk_index) + 1);
  }
  if (head) co_return whole(std::move(response));
  auto body = std::make_unique<RangePieces>(executor, std::move(state), manifest, std::move(plan), std::move(*first_piece));
  co_return HttpReply{std::move(response), std::move(body)};
}

}  // namespace quibex::engine
