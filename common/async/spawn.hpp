#pragma once
// Detached tasks that never let an exception escape unseen.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

namespace quibex::async {

// Logs an exception that ended a detached task; `what` names the task.
void log_task_failure(const std::string& what, std::exception_ptr error);

template <class Executor, class T>
void spawn_detached(const Executor& executor, boost::asio::awaitable<T> task, std::string what) {
  boost::asio::co_spawn(executor, std::move(task),
                        [what = std::move(what)](std::exception_ptr error, auto&&...) {
                          if (error) log_task_failure(what, error);
                        });
}

}  // namespace quibex::async
