/*
 * Answers a manifest request by loading the manifest and serializing it again, so the client gets
 * this engine's JSON form and not the stored bytes.
 */
#include "engine/streaming/manifest_handler.hpp"

#include "engine/streaming/error_response.hpp"
#include "engine/streaming/load_manifest_for_stream.hpp"
#include "engine/validate_id.hpp"

namespace quibex::engine {

namespace http = boost::beast::http;

boost::asio::awaitable<HttpResponse> manifest_handler(const StreamingState& state, std::string file_id) {
  // The loader validates too; checking here first gives a malformed id 400, while every loader
  // error becomes 404.
  if (auto valid = validate_id(file_id); !valid) {
    co_return error_response(http::status::bad_request, "invalid file_id: " + valid.error().message());
  }
  auto manifest = co_await load_manifest_for_stream(state, file_id);
  if (!manifest) co_return error_response(http::status::not_found, "manifest not found: " + manifest.error().message());
  HttpResponse response(http::status::ok, 11);
  response.set(http::field::content_type, "application/json");
  response.body() = serialize_manifest(**manifest, JsonForm::Compact);
  co_return response;
}

}  // namespace quibex::engine
