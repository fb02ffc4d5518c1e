#pragma once
// A window that records, in one ordered list, every event and reply the command layer hands
// it, and runs the commands on a pool of its own.

#include "apps/desktop/commands/command_dispatcher.hpp"
#include "apps/desktop/commands/command_host.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quibex::desktop::test {

struct Handed {
  enum class Kind { Event, Reply };
  Kind kind;
  // The event's name, or the tag of the call that is answered.
  std::string name;
  // The event's JSON payload, or the reply's body.
  std::string body;
  bool ok = true;

  bool operator==(const Handed&) const = default;
};

inline Handed event(std::string name, std::string payload) {
  return {Handed::Kind::Event, std::move(name), std::move(payload), true};
}
inline Handed log_event(const std::string& line) {
  return event("engine:log", nlohmann::json(line).dump());
}
inline Handed reply(std::string tag, CommandReply answer) {
  return {Handed::Kind::Reply, std::move(tag), std::move(answer.body), answer.ok};
}

inline void PrintTo(const Handed& handed, std::ostream* out) {
  *out << (handed.kind == Handed::Kind::Event ? "event " : (handed.ok ? "reply ok " : "reply failure ")) << handed.name
       << " " << handed.body;
}

}  // namespace quibex::desktop::test

namespace quibex::desktop {
inline void PrintTo(const CommandReply& answer, std::ostream* out) {
  *out << (answer.ok ? "value " : "failure ") << answer.body;
}
}  // namespace quibex::desktop

namespace quibex::desktop::test {

class RecordingHost : public CommandHost {
 public:
  explicit RecordingHost(std::filesystem::path config_folder) : config_folder_(std::move(config_folder)) {}
  ~RecordingHost() override { pool_.join(); }

  bool send_event(std::string_view name, std::string json_payload) override {
    add(event(std::string(name), std::move(json_payload)));
    return true;
  }
  Result<std::filesystem::path, std::string> config_folder() override {
    if (folder_error_) return fail(*folder_error_);
    return config_folder_;
  }
  boost::asio::any_io_executor blocking_pool() override { return pool_.get_executor(); }

  void refuse_config_folder(std::string why) { folder_error_ = std::move(why); }

  // Dispatches from the test's thread, which plays the window's; the reply is recorded under `tag`.
  void start(const CommandDispatcher& dispatcher, const std::string& tag, std::string_view name,
             const nlohmann::json& arguments = nlohmann::json::object()) {
    dispatcher.dispatch(name, arguments, [this, tag](CommandReply answer) { add(reply(tag, std::move(answer))); });
  }

  // Dispatches and waits, bounded, for the reply; what was handed over meanwhile is `since`.
  CommandReply call(const CommandDispatcher& dispatcher, std::string_view name,
                    const nlohmann::json& arguments = nlohmann::json::object(),
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string tag = std::string(name) + "#" + std::to_string(++calls_);
    start(dispatcher, tag, name, arguments);
    const auto answer = wait_for_reply(tag, limit);
    if (!answer) {
      ADD_FAILURE() << name << " was not answered in time";
      return CommandReply::failure("<no reply>");
    }
    return {answer->ok, answer->body};
  }

  std::optional<Handed> wait_for_reply(const std::string& tag, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Handed> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& handed : handed_) {
        if (handed.kind == Handed::Kind::Reply && handed.name == tag) found = handed;
      }
      return found.has_value();
    });
    return found;
  }

  // Waits, bounded, until `count` things were handed over.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return handed_.size() >= count; });
  }

  std::vector<Handed> handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  // Everything handed over after the first `from`.
  std::vector<Handed> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return {handed_.begin() + static_cast<std::ptrdiff_t>(std::min(from, handed_.size())), handed_.end()};
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    handed_.clear();
  }

 private:
  void add(Handed handed) {
    {
      std::lock_guard lock(mutex_);
      handed_.push_back(std::move(handed));
    }
    changed_.notify_all();
  }

  std::filesystem::path config_folder_;
  std::optional<std::string> folder_error_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handed> handed_;
  int calls_ = 0;
  // Last, so that it is joined before anything its commands use goes away.
  boost::asio::thread_pool pool_{8};
};

}  // namespace quibex::desktop::test
