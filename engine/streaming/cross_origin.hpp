#pragma once
// Cross-origin reads of the server's answers: admitted for the page's own origin only.

#include "engine/streaming/http_message.hpp"

#include <string_view>

namespace quibex::engine {

// A request that names no origin (a media element of the page, a tool on this machine) or the
// page's own.
bool origin_admitted(const HttpRequest& request, std::string_view page_origin);

// Adds, after the route's own headers, Access-Control-Allow-Origin for the page's origin when
// the request came from it, and the Vary header every answer carries.
void add_cross_origin_headers(HttpResponse& response, const HttpRequest& request, std::string_view page_origin);

// The answer to a preflight (OPTIONS) request, to any path.
HttpResponse preflight_response(const HttpRequest& request, std::string_view page_origin);

}  // namespace quibex::engine
