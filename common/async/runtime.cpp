#include "common/async/runtime.hpp"

#include "common/async/spread_executor.hpp"

#include <algorithm>

namespace quibex::async {

namespace {

unsigned thread_count(unsigned threads) { return threads ? threads : std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(unsigned threads) : shared_(static_cast<int>(thread_count(threads))) {
  const unsigned count = thread_count(threads);
  auto spread = [this] { return next_single_threaded(); };
  shared_.work.emplace(boost::asio::make_work_guard(shared_.context));
  boost::asio::use_service<SpreadService>(shared_.context).attach(spread);
  for (unsigned i = 0; i < count; ++i) {
    auto workers = std::make_unique<Workers>(1);
    workers->work.emplace(boost::asio::make_work_guard(workers->context));
    boost::asio::use_service<SpreadService>(workers->context).attach(spread);
    single_threaded_.push_back(std::move(workers));
  }
  for (unsigned i = 0; i < count; ++i) shared_.threads.emplace_back([this] { shared_.context.run(); });
  for (auto& workers : single_threaded_) {
    workers->threads.emplace_back([context = &workers->context] { context->run(); });
  }
}

Runtime::~Runtime() {
  auto stop = [](Workers& workers) {
    workers.work.reset();
    workers.context.stop();
  };
  stop(shared_);
  for (auto& workers : single_threaded_) stop(*workers);
  for (auto& thread : shared_.threads) thread.join();
  for (auto& workers : single_threaded_) workers->threads.front().join();
  // Dropping a task can hand work to another context (a channel's last sender wakes the
  // receiver's strand), which that context then holds even when it was shut down before. So
  // every context drops what it holds again, round after round, while all of them still exist:
  // work left for a context's destructor could reach into one already destroyed. Asio tells no
  // count of what it holds; the chains our tasks make are shorter than these rounds.
  constexpr int kShutdownRounds = 4;
  for (int round = 0; round < kShutdownRounds; ++round) {
    shared_.context.shutdown();
    for (auto& workers : single_threaded_) workers->context.shutdown();
  }
}

boost::asio::any_io_executor Runtime::next_single_threaded() {
  const auto index = turn_.fetch_add(1, std::memory_order_relaxed) % single_threaded_.size();
  return single_threaded_[index]->context.get_executor();
}

bool Runtime::running_in_this_thread() {
  return shared_.context.get_executor().running_in_this_thread() ||
         std::any_of(single_threaded_.begin(), single_threaded_.end(),
                     [](const auto& workers) { return workers->context.get_executor().running_in_this_thread(); });
}

}  // namespace quibex::async
