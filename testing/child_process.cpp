/*
 * Forks a program with its standard output on a pipe and hands that output to the test as whole
 * lines. A reader thread cuts the bytes into a queue guarded by mutex_, and the caller takes lines
 * from it, sleeping on changed_ until one arrives or the output ends. The exit status travels
 * separately: waitpid fills status_ once, and later calls answer from it. pid_ and status_ are
 * used without the lock, by the calling thread alone.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quibex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child after fork. errno is saved first because write may change it, and _exit skips
// the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_failed(int report_fd) {
  const int error = errno;
  // Nothing else can be done if this write fails; the parent then sees a plain exit.
  [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Folds a wait status into one number as shells do: exit code 3 stays 3, death by SIGKILL (9)
// gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into `owned`, so it must not change from here until exec; execvp needs
  // the closing null.
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = working_dir.string();

  int output[2];
  int report[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork: the death signal covers only a parent that dies after prctl, so the child
  // compares ids to catch an earlier death.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Signal mask and ignored signals survive exec; the program must see SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // The copy made by dup2 lacks O_CLOEXEC, so standard output survives exec while the original
    // pipe ends close.
    if (::dup2(output[1], STDOUT_FILENO) < 0) child_failed(report[1]);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) child_failed(report[1]);
    ::execvp(argv[0], argv.data());
    child_failed(report[1]);
  }

  // Saved before the closes can overwrite errno. The parent must drop its own write ends, or the
  // reads on both pipes would never see end of file.
  const int fork_error = errno;
  ::close(output[1]);
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid_ < 0) {
    ::close(output[0]);
    ::close(report[0]);
    throw std::runtime_error("fork: " + std::string(std::strerror(fork_error)));
  }

  // The report pipe closes on a successful exec; an error number arrives otherwise.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means setup or exec failed. The destructor does not run when a constructor throws,
  // so the pipe is closed and the child reaped here.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(child_error));
  }

  output_fd_ = output[0];
  // Started last, because the thread uses output_fd_ at once and a throw with reader_ still
  // joinable would terminate the test.
  reader_ = std::thread([this] { drain_output(); });
}

// The order matters: the program ends first, then the reader is told to stop and joined, and only
// then is the descriptor it polls closed.
ChildProcess::~ChildProcess() {
  stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

void ChildProcess::drain_output() {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // Wakes up now and then to notice `stopping_` even if a grandchild keeps the pipe open.
    pollfd ready{output_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) break;
    // Zero is the 100 ms time-out and a negative value here is EINTR; both go back to check
    // stopping_.
    if (polled <= 0) continue;
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // Leaving the loop releases this lock, which must happen before the mutex is taken again
    // below.
    if (got <= 0) break;
    partial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab\r\ncd" in partial_, "ab" is queued, start becomes 4, and "cd" stays for the next
    // read to complete.
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = partial_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
    }
    partial_.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // A last line without a line end still counts. It is queued under the same lock that sets
  // ended_, so no caller sees the end without it.
  if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return !lines_.empty() || ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       std::chrono::milliseconds limit) {
  // One deadline covers all lines: with a limit of 1000 ms and a line after 300, the next read
  // gets 700. At zero, lines already queued are still taken.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

bool ChildProcess::output_ended() {
  std::lock_guard lock(mutex_);
  return ended_ && lines_.empty();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // Once reaped, the process id may belong to another process, so it must not be waited for again.
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more; nothing left to wait for
      return status_;
    }
    // Tested after waitpid, so a limit of zero still makes one check.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // Reaps a program that has already exited, so that no signal is sent.
  if (auto status = wait(std::chrono::milliseconds(0))) return *status;
  ::kill(pid_, SIGTERM);
  if (auto status = wait(grace)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no time limit.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(status);
  return *status_;
}

}  // namespace quibex::testing
