#pragma once
// A program started by a test, stopped when the test is done: its standard output is read line
// by line with time limits, and destruction always ends it (SIGTERM, a bounded wait, SIGKILL).
//
// The output is drained continuously by a thread of its own, so a chatty program never blocks
// on a full pipe while the test looks elsewhere. Standard error is passed through to ours.
//
// The program is also told to end when the thread that started it ends (so that a test binary
// killed by a time-out leaves nothing behind): start it from the test's own thread, or from a
// thread that outlives it. One thread at a time uses an instance.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quibex::testing {

class ChildProcess {
 public:
  // Starts `program` (looked up in PATH when it holds no '/') with `args`, in `working_dir` when
  // one is given. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& working_dir = {});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line end; nullopt when none arrives within
  // `limit` or the output has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Reads lines until one satisfies `match`, within `limit` in all; the lines before it are
  // consumed and lost.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds limit);
  // True once the output has ended and every line of it has been read.
  bool output_ended();

  // Waits up to `limit` for the program to exit by itself: its exit code, or 128 + the signal
  // number that ended it; nullopt if it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends the program: SIGTERM, up to `grace` for it to exit, then SIGKILL. Returns its exit
  // status as wait() does. Calling it again returns the same status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void drain_output();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int output_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace quibex::testing
