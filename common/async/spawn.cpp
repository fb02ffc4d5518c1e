/*
 * Turns the exception that ended a detached task into one error log line.
 */
#include "common/async/spawn.hpp"

#include "common/log.hpp"

namespace quibex::async {

void log_task_failure(const std::string& what, std::exception_ptr error) {
  try {
    // Needs a non-null pointer, which spawn_detached checks before calling.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::get("quibex::task")->error("task {} ended with an exception: {}", what, log::escape(e.what()));
  } catch (...) {
    log::get("quibex::task")->error("task {} ended with an unknown exception", what);
  }
}

}  // namespace quibex::async
