#pragma once
// A plain HTTP/1.1 client for tests: sends requests one after another on one connection to
// 127.0.0.1 and reads each answer, all within a time limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibex::engine::test {

namespace http = boost::beast::http;

using TestRequest = http::request<http::string_body>;
using TestResponse = http::response<http::string_body>;

// A request as a browser on this machine would send it; `host` empty sends no Host header.
inline TestRequest http_request(http::verb method, std::string target, std::uint16_t port,
                                std::string host = "127.0.0.1") {
  TestRequest request(method, target, 11);
  if (!host.empty()) request.set(http::field::host, host + ":" + std::to_string(port));
  return request;
}

// The answers in order; throws when the connection fails or the limit passes first.
inline std::vector<TestResponse> http_exchange(std::uint16_t port, std::vector<TestRequest> requests,
                                               std::chrono::seconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context context;
  std::vector<TestResponse> responses;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(
      context,
      [](std::uint16_t port, std::vector<TestRequest>& requests,
         std::vector<TestResponse>& responses) -> boost::asio::awaitable<void> {
        boost::beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
        co_await stream.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, boost::asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        for (auto& request : requests) {
          co_await http::async_write(stream, request, boost::asio::use_awaitable);
          http::response_parser<http::string_body> parser;
          // An answer to HEAD announces a body that does not follow.
          parser.skip(request.method() == http::verb::head);
          co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
          responses.push_back(parser.release());
        }
      }(port, requests, responses),
      [&](std::exception_ptr error) {
        failure = error;
        finished = true;
      });
  context.run_for(limit);
  if (!finished) throw std::runtime_error("no answer within the limit");
  if (failure) std::rethrow_exception(failure);
  return responses;
}

inline TestResponse http_get(std::uint16_t port, std::string target) {
  return http_exchange(port, {http_request(http::verb::get, std::move(target), port)}).at(0);
}

}  // namespace quibex::engine::test
