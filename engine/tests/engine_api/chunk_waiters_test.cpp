#include "engine/engine_api/chunk_waiters.hpp"

#include "common/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace quibex::engine {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(ChunkWaiters, CopiesShareOneMapThatOneHolderAtATimeMayChange) {
  // One thread, so that what runs while the first holder is suspended follows from the order of
  // the turns alone.
  async::Runtime rt(1);
  const ChunkWaiters waiters;
  const ChunkWaiters copy = waiters;
  auto [receiver_tx, receiver_rx] = async::make_oneshot<ChunkFetchResult>();
  const auto seen = rt.block_on([](ChunkWaiters waiters, ChunkWaiters copy,
                                   async::OneshotSender<ChunkFetchResult> sender) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    auto [done_tx, done_rx] = async::make_oneshot<int>();
    auto [asking_tx, asking_rx] = async::make_oneshot<int>();
    {
      auto locked = co_await waiters.lock();
      locked.senders()["c"].push_back(std::move(sender));
      // A second holder, through the copy, must wait while this one is suspended.
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [](ChunkWaiters copy, std::vector<std::size_t>& seen, async::OneshotSender<int> asking,
             async::OneshotSender<int> done) -> awaitable<void> {
            asking.send(1);
            auto locked = co_await copy.lock();
            seen.push_back(locked.senders()["c"].size());
            for (auto& sender : locked.senders()["c"]) sender.send(std::vector<std::uint8_t>{7});
            locked.senders().erase("c");
            done.send(1);
          }(copy, seen, std::move(asking_tx), std::move(done_tx)),
          boost::asio::detached);
      // Suspended while holding it, until the other has asked for it and then for one more
      // turn, in which a lock that let it in would have run it.
      EXPECT_TRUE(co_await asking_rx.async_receive(use_awaitable));
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
      EXPECT_TRUE(seen.empty());
      auto [later_tx, later_rx] = async::make_oneshot<ChunkFetchResult>();
      locked.senders()["c"].push_back(std::move(later_tx));
    }
    EXPECT_TRUE(co_await done_rx.async_receive(use_awaitable));
    co_return seen;
  }(waiters, copy, std::move(receiver_tx)));
  // Both senders were there when the second holder got in.
  EXPECT_EQ(seen, std::vector<std::size_t>{2});
  const auto delivered = rt.block_on([](async::OneshotReceiver<ChunkFetchResult> receiver)
                                         -> awaitable<std::optional<ChunkFetchResult>> {
    co_return co_await receiver.async_receive(use_awaitable);
  }(std::move(receiver_rx)));
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ(**delivered, std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace quibex::engine
