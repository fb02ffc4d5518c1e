#include "apps/desktop/host/page_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quibex::desktop::host {
namespace {

// Deliveries from several threads run on the main context's thread, each thread's in the order
// it queued them, and queuing never waits for that thread.
TEST(PageQueue, RunsDeliveriesOnTheMainLoopInTheirOrder) {
  PageQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  const auto main_thread = std::this_thread::get_id();
  bool off_thread = false;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          queue.push([&, t, i] {
            if (std::this_thread::get_id() != main_thread) off_thread = true;
            seen[t].push_back(i);
          });
        }
      });
    }
  }  // Every push returned while nothing drained the queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto delivered = [&] {
    std::size_t total = 0;
    for (const auto& s : seen) total += s.size();
    return total;
  };
  while (delivered() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_FALSE(off_thread);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

}  // namespace
}  // namespace quibex::desktop::host
