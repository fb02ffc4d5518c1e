#pragma once
// Detached tasks that never let an exception escape unseen.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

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

// The same, but the task starts in a turn of its own on `executor`, queued as a continuation
// of the caller's thread rather than waking another one. co_spawn enters a task
// with a dispatch, which runs its first steps inline when called from another strand of the
// same run time: inside that strand's turn, holding it up.
template <class Executor, class T>
void spawn_detached_apart(const Executor& executor, boost::asio::awaitable<T> task, std::string what) {
  boost::asio::defer(executor, [executor, task = std::move(task), what = std::move(what)]() mutable {
    spawn_detached(executor, std::move(task), std::move(what));
  });
}

// The same, but the task starts from a post: on a run time of several threads an idle one
// takes it, so that it runs beside the caller rather than inline or after the caller's turn.
template <class Executor, class T>
void spawn_detached_beside(const Executor& executor, boost::asio::awaitable<T> task, std::string what) {
  boost::asio::post(executor, [executor, task = std::move(task), what = std::move(what)]() mutable {
    spawn_detached(executor, std::move(task), std::move(what));
  });
}

}  // namespace quibex::async
