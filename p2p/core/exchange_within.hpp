#pragma once
// One exchange with a peer over a stream, under a time limit, for protocols that report a
// failed exchange only as text: whatever it threw, or `timed_out` when the limit passed.

#include "common/async/time.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace quibex::p2p {

template <class T>
boost::asio::awaitable<Result<T, std::string>> exchange_within(boost::asio::awaitable<T> task, async::Duration limit,
                                                               std::string timed_out) {
  std::string failure;
  try {
    auto done = co_await async::with_timeout(std::move(task), limit);
    if constexpr (std::is_void_v<T>) {
      if (done) co_return Result<T, std::string>{};
    } else {
      if (done) co_return std::move(*done);
    }
    failure = std::move(timed_out);
  } catch (const std::exception& e) {
    // An IoException's text is its error's display form.
    failure = e.what();
  }
  co_return fail(std::move(failure));
}

}  // namespace quibex::p2p
