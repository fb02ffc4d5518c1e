#include "common/async/runtime.hpp"

#include <algorithm>

namespace quibex::async {

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads ? threads : std::max(1u, std::thread::hardware_concurrency()))),
      work_(boost::asio::make_work_guard(context_)) {
  const unsigned count = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace quibex::async
