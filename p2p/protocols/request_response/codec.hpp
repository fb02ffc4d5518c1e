#pragma once
// What the request-response behaviour needs of a codec. A codec reads and writes one request
// and one response on a negotiated stream; the writers close the sending side after the
// message. Its own failures and those of the stream come back as IoError values. The codec
// is shared by every exchange at once, so its operations are const.
//
// Request and Response must be default-constructible and movable (the coroutine machinery
// assigns into default-constructed results).

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <string_view>

namespace quibex::p2p::request_response {

template <class C>
concept Codec = std::default_initializable<typename C::Request> && std::movable<typename C::Request> &&
                std::default_initializable<typename C::Response> && std::movable<typename C::Response> &&
                requires(const C& codec, std::string_view protocol, ByteStream& stream, typename C::Request request,
                         typename C::Response response) {
                  {
                    codec.read_request(protocol, stream)
                  } -> std::same_as<boost::asio::awaitable<Result<typename C::Request, IoError>>>;
                  {
                    codec.read_response(protocol, stream)
                  } -> std::same_as<boost::asio::awaitable<Result<typename C::Response, IoError>>>;
                  {
                    codec.write_request(protocol, stream, std::move(request))
                  } -> std::same_as<boost::asio::awaitable<Result<void, IoError>>>;
                  {
                    codec.write_response(protocol, stream, std::move(response))
                  } -> std::same_as<boost::asio::awaitable<Result<void, IoError>>>;
                };

}  // namespace quibex::p2p::request_response
