/*
 * Takes each request through a fixed order of checks (host and origin, preflight, path, method,
 * file id) and hands it to the matching handler. The inner coroutine decides the answer;
 * route_request then puts the common headers on whatever came back, refusals included. Handlers
 * therefore need not care about version, cross-origin headers or keep-alive.
 */
#include "engine/streaming/route_request.hpp"

#include "common/percent_decode.hpp"
#include "common/utf8.hpp"
#include "engine/streaming/cross_origin.hpp"
#include "engine/streaming/health_handler.hpp"
#include "engine/streaming/manifest_handler.hpp"
#include "engine/streaming/stream_handler.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quibex::engine {

namespace http = boost::beast::http;

namespace {

// The Host value must match exactly, port included. A missing header reads as empty and is
// refused, as is a page that reaches this port under another host name.
bool addressed_to_us(const HttpRequest& request, std::uint16_t port) {
  const auto host = request[http::field::host];
  const auto suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// No length is set here; route_request adds it through prepare_payload.
HttpResponse empty_response(http::status status) { return HttpResponse(status, 11); }

// A path segment percent-decoded to text; nothing when it is not.
std::optional<std::string> path_parameter(std::string_view segment) {
  // Decoding comes after the path was split, so an encoded slash stays part of the segment and
  // cannot change the route.
  auto decoded = percent_decode(segment);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

enum class Route { health, stream, manifest, none };

// `segment` is a still-encoded view into the request's target, valid only while the request lives.
struct Matched {
  Route route = Route::none;
  std::string_view segment;
};

// "/stream/abc" gives the stream route with "abc"; "/stream/" and "/stream/a/b" give none, which
// becomes 404.
Matched match(std::string_view path) {
  if (path == "/health") return {Route::health, {}};
  for (const auto& [prefix, route] : {std::pair{std::string_view("/stream/"), Route::stream},
                                      std::pair{std::string_view("/manifest/"), Route::manifest}}) {
    if (!path.starts_with(prefix)) continue;
    const auto segment = path.substr(prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {};
    return {route, segment};
  }
  return {};
}

boost::asio::awaitable<HttpReply> route(const HttpRequest& request, std::shared_ptr<const StreamingState> state,
                                    std::uint16_t port) {
  // Comes before everything else, so a refused caller gets 403 whether or not the path exists.
  if (!addressed_to_us(request, port) || !origin_admitted(request, state->page_origin)) {
    co_return HttpReply{empty_response(http::status::forbidden), nullptr};
  }
  // Answered before the path is matched, so a preflight for an unknown path gets the same
  // treatment.
  if (request.method() == http::verb::options) co_return HttpReply{preflight_response(request, state->page_origin), nullptr};
  const auto target = request.target();
  // Without a "?" find returns npos, and substr then keeps the whole target.
  const auto path = target.substr(0, target.find('?'));
  const auto matched = match(path);
  if (matched.route == Route::none) co_return HttpReply{empty_response(http::status::not_found), nullptr};
  // Checked after the route, so a POST to an unknown path gets 404 and not 405.
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto refused = empty_response(http::status::method_not_allowed);
    refused.set(http::field::allow, "GET,HEAD");
    co_return HttpReply{std::move(refused), nullptr};
  }
  if (matched.route == Route::health) co_return HttpReply{health_handler(), nullptr};
  auto file_id = path_parameter(matched.segment);
  if (!file_id) co_return HttpReply{empty_response(http::status::bad_request), nullptr};
  if (matched.route == Route::manifest) {
    // Awaited apart from the reply it goes into: GCC 12 destroys an aggregate built inside a
    // co_await expression twice.
    auto manifest = co_await manifest_handler(*state, std::move(*file_id));
    co_return HttpReply{std::move(manifest), nullptr};
  }
  co_return co_await stream_handler(std::move(state), std::move(*file_id), request);
}

}  // namespace

boost::asio::awaitable<HttpReply> route_request(const HttpRequest& request, std::shared_ptr<const StreamingState> state,
                                            std::uint16_t port) {
  // Copied first because the next line moves `state` away, leaving the pointer null.
  const std::string page_origin = state->page_origin;
  auto reply = co_await route(request, std::move(state), port);
  auto& response = reply.response;
  // Handlers build their answers as HTTP/1.1; the request's version replaces that here, before
  // keep_alive below, which picks its Connection header by version.
  response.version(request.version());
  add_cross_origin_headers(response, request, page_origin);
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  // A stream answer states the length of its whole body itself.
  if (response.find(http::field::content_length) == response.end()) response.prepare_payload();
  co_return reply;
}

}  // namespace quibex::engine
