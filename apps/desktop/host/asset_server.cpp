/*
 * Answers GET, HEAD and OPTIONS over HTTP/1.1, reading local files from disk piece by piece.
 * Starting the server binds the socket and spawns the accept loop on the context, then gives that
 * context its own thread. The loop spawns one coroutine per connection, and each of these reads
 * requests in turn and hands them to the answering code. A GET passes through the folder lookup,
 * the path check, the file size and the range choice before its header goes out, and the bytes
 * follow. The connections share one immutable record of the folder callback and page origin.
 */
#include "apps/desktop/host/asset_server.hpp"

#include "apps/desktop/host/asset_path.hpp"
#include "apps/desktop/host/byte_range.hpp"
#include "apps/desktop/host/host_logger.hpp"
#include "common/async/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace quibex::desktop::host {

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection is handled as an ordinary result.
constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// Held through a shared pointer to const, so it lives as long as the last coroutine using it. The
// folder callback runs on the server's thread and must be callable from there.
struct Served {
  AssetServer::DownloadsFolder downloads;
  std::string page_origin;
};

http::response<http::string_body> refusal(http::status status, std::string_view text, const Served& served) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  // Without this header the page's fetch would fail as a cross-origin error and could not read the
  // status.
  response.set(http::field::access_control_allow_origin, served.page_origin);
  response.body() = std::string(text);
  // Derives Content-Length from the body, so it must come after the body is set.
  response.prepare_payload();
  return response;
}

http::status refusal_status(AssetRefusal refusal) {
  switch (refusal) {
    case AssetRefusal::Malformed: return http::status::bad_request;
    case AssetRefusal::Forbidden: return http::status::forbidden;
    case AssetRefusal::NotFound: return http::status::not_found;
  }
  // Reached only for a value outside the enumeration, which is then refused like a forbidden path.
  return http::status::forbidden;
}

// Sends the file's selected bytes after the header, a piece at a time: media files are large.
boost::asio::awaitable<bool> send_file(boost::beast::tcp_stream& stream, const std::filesystem::path& file,
                                       std::uint64_t first, std::uint64_t length) {
  // A file that fails to open is not checked here: the first read then yields zero bytes and the
  // function returns false.
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first));
  std::vector<char> piece(256 * 1024);
  while (length > 0) {
    // With 600 KiB left to send, the pieces are 256, 256 and 88 KiB.
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, piece.size()));
    in.read(piece.data(), want);
    // The header has already promised the length, so a file that shrank meanwhile can only be
    // reported by ending the connection.
    if (in.gcount() != want) co_return false;
    auto [error, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(piece.data(), want), kToken);
    if (error) co_return false;
    length -= static_cast<std::uint64_t>(want);
  }
  co_return true;
}

// Answers one request; false when the connection cannot go on.
boost::asio::awaitable<bool> answer(boost::beast::tcp_stream& stream, const http::request<http::empty_body>& request,
                                    const Served& served) {
  // Returns what the caller must return in turn: true only if the refusal was written and the
  // client wants the connection kept.
  const auto send_refusal = [&](http::status status, std::string_view text) -> boost::asio::awaitable<bool> {
    auto response = refusal(status, text, served);
    response.keep_alive(request.keep_alive());
    auto [error, written] = co_await http::async_write(stream, response, kToken);
    co_return !error && request.keep_alive();
  };
  if (request.method() == http::verb::options) {
    // A preflight: the page may ask for byte ranges, nothing more.
    http::response<http::empty_body> allowed(http::status::no_content, 11);
    allowed.set(http::field::access_control_allow_origin, served.page_origin);
    allowed.set(http::field::access_control_allow_methods, "GET, HEAD");
    allowed.set(http::field::access_control_allow_headers, "Range");
    allowed.keep_alive(request.keep_alive());
    auto [error, written] = co_await http::async_write(stream, allowed, kToken);
    co_return !error && request.keep_alive();
  }
  const bool head = request.method() == http::verb::head;
  if (!head && request.method() != http::verb::get) co_return co_await send_refusal(http::status::method_not_allowed, "method not allowed");

  // Asked again for each request, so a storage folder that appears after the start is picked up
  // without restarting the listener.
  const auto downloads = served.downloads();
  if (!downloads) co_return co_await send_refusal(http::status::forbidden, "no storage folder yet");
  const auto target = std::string_view(request.target().data(), request.target().size());
  const auto file = resolve_asset_path(target, *downloads);
  if (!file) {
    host_log()->warn("[assets] refused {}", log::escape(target, 300));
    co_return co_await send_refusal(refusal_status(file.error()), "refused");
  }
  std::error_code size_error;
  // The file may vanish after its path was resolved; the error code turns that into a 404 rather
  // than an exception.
  const auto size = std::filesystem::file_size(*file, size_error);
  if (size_error) co_return co_await send_refusal(http::status::not_found, "refused");

  std::optional<std::string_view> range_header;
  if (const auto found = request.find(http::field::range); found != request.end()) {
    range_header = std::string_view(found->value().data(), found->value().size());
  }
  const auto range = select_range(range_header, size);

  // 200 with the full size stands for the whole-file answer; the branches below change it for the
  // other two outcomes.
  http::response<http::empty_body> response(http::status::ok, 11);
  response.set(http::field::content_type, asset_content_type(*file));
  response.set(http::field::accept_ranges, "bytes");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::access_control_allow_origin, served.page_origin);
  response.set(http::field::access_control_expose_headers, "Content-Range, Accept-Ranges, Content-Length");
  response.keep_alive(request.keep_alive());
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (std::holds_alternative<Unsatisfiable>(range)) {
    response.result(http::status::range_not_satisfiable);
    response.set(http::field::content_range, fmt::format("bytes */{}", size));
    length = 0;
  } else if (const auto* part = std::get_if<ByteRange>(&range)) {
    response.result(http::status::partial_content);
    // Both ends are inclusive: the last 100 bytes of a 1000-byte file are "bytes 900-999/1000",
    // with a length of 100.
    response.set(http::field::content_range, fmt::format("bytes {}-{}/{}", part->first, part->last, size));
    first = part->first;
    length = part->length();
  }
  // Set by hand because the response type has an empty body. A HEAD answer carries the same length
  // as the GET would.
  response.content_length(length);
  http::response_serializer<http::empty_body> serializer(response);
  auto [error, written] = co_await http::async_write_header(stream, serializer, kToken);
  if (error) co_return false;
  // Once the header is out no refusal can be sent, so a failure here drops the connection.
  if (!head && length > 0 && !co_await send_file(stream, *file, first, length)) co_return false;
  co_return request.keep_alive();
}

boost::asio::awaitable<void> serve_assets(tcp::socket socket, std::shared_ptr<const Served> served) {
  boost::beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may already take in bytes of the next request, which the
  // following round needs.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A fresh message each round, so no header of the previous request carries over.
    http::request<http::empty_body> request;
    if (auto [error, read] = co_await http::async_read(stream, buffer, request, kToken); error) break;
    if (!co_await answer(stream, request, *served)) break;
  }
  boost::system::error_code ignored;
  // Tells the client that no more data comes. An error is ignored, since the client may already be
  // gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

boost::asio::awaitable<void> accept_assets(tcp::acceptor acceptor, std::shared_ptr<const Served> served) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kToken);
    if (error == boost::asio::error::operation_aborted) co_return;
    if (error) continue;
    // Each connection runs on its own, so a long file transfer does not hold up new connections.
    async::spawn_detached(executor, serve_assets(std::move(socket), served), "asset connection");
  }
}

}  // namespace

Result<std::unique_ptr<AssetServer>, std::string> AssetServer::start(DownloadsFolder downloads, std::string page_origin) {
  // Declared before the acceptor, so on an early return the acceptor is destroyed while its
  // context still exists.
  std::unique_ptr<AssetServer> server(new AssetServer());
  tcp::acceptor acceptor(server->context_);
  // Port 0 lets the system choose a free port; the real number is read back after binding.
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) return fail(error.message());
  const auto bound = acceptor.local_endpoint(error);
  if (error) return fail(error.message());
  server->port_ = bound.port();
  auto served = std::make_shared<const Served>(Served{std::move(downloads), std::move(page_origin)});
  // Spawned before the thread starts, because the context's run returns at once when it has no
  // work.
  async::spawn_detached(server->context_.get_executor(), accept_assets(std::move(acceptor), std::move(served)), "asset listener");
  // The captured pointer stays valid because the server is on the heap and its destructor joins
  // the thread before the context goes.
  server->thread_ = std::jthread([context = &server->context_] { context->run(); });
  host_log()->info("[assets] serving local files on http://127.0.0.1:{}", server->port_);
  return server;
}

AssetServer::~AssetServer() {
  // The accept loop keeps the context busy, so without this stop the join would wait forever.
  // After a failed start there is no thread to join.
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quibex::desktop::host
