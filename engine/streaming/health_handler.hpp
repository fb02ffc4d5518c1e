#pragma once
// "/health": tells the page that the server is up.

#include "engine/streaming/http_message.hpp"

namespace quibex::engine {

// 200, Content-Type "text/plain", body "ok".
HttpResponse health_handler();

}  // namespace quibex::engine
