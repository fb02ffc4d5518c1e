#pragma once
// Where the owner of the behaviour puts its response to one inbound request. The stream task
// that read the request waits on the other end; dropping the channel unanswered tells it that
// no response will come.

#include "common/async/channel.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace quibex::p2p::request_response {

namespace detail {
// The response travels boxed: when the task has gone, the sender still holds the box and can
// hand the response back to the caller.
template <class Response>
using ResponseBox = std::shared_ptr<std::optional<Response>>;
}  // namespace detail

template <class Response>
class ResponseChannel {
 public:
  explicit ResponseChannel(async::Sender<detail::ResponseBox<Response>> sender) : sender_(std::move(sender)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept = default;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;

  // False once the waiting task has gone (its stream failed, timed out or closed).
  bool is_open() const { return sender_.receiver_alive(); }

  // Hands the response over; gives it back when nobody waits for it any more.
  std::optional<Response> deliver(Response response) {
    auto box = std::make_shared<std::optional<Response>>(std::move(response));
    const bool taken = sender_.try_send(box);
    sender_.reset();
    if (taken) return std::nullopt;
    return std::move(*box);
  }

 private:
  async::Sender<detail::ResponseBox<Response>> sender_;
};

}  // namespace quibex::p2p::request_response
