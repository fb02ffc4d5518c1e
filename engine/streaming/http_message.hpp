#pragma once
// The request and response forms the streaming server works with.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quibex::engine {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace quibex::engine
