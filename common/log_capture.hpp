#pragma once
// A sink that keeps every log line written while it lives; tests read what was logged.

#include "common/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace quibex::log {

struct CapturedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

// Installs a CaptureSink for its own lifetime, with every line down to debug let through.
class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_level_(level()) {
    add_sink(sink_);
    set_level(spdlog::level::debug);
  }
  ~ScopedCapture() {
    set_level(previous_level_);
    remove_sink(sink_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedLine> lines() { return sink_->lines(); }
  // Texts of the lines of one target, in order.
  std::vector<std::string> texts(const std::string& target) {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.target == target) out.push_back(line.text);
    return out;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace quibex::log
