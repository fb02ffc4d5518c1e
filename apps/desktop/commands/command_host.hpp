#pragma once
// What the command layer needs of the window, and all it knows of it. The native window
// implements it; tests implement it with a recording fake.

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quibex::desktop {

// A command's answer: on success the value as JSON text, on failure the plain error text
// (which the window hands to the page as the failure).
struct CommandReply {
  bool ok = false;
  std::string body;

  static CommandReply value(std::string json) { return {true, std::move(json)}; }
  static CommandReply failure(std::string text) { return {false, std::move(text)}; }
  bool operator==(const CommandReply&) const = default;
};

// Hands a reply to the page. Called once per command, from any thread; it must not wait for the
// window's thread, and a reply handed over after an event of the same command must reach the
// page after that event.
using ReplySink = std::function<void(CommandReply)>;

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Queues an event with a JSON payload for every listener of the page. Called from any
  // thread, sometimes while the engine is locked, so it must return at once, never waiting for
  // the window's thread. False when the event could not be queued; commands go on regardless.
  virtual bool send_event(std::string_view name, std::string json_payload) = 0;

  // The application's configuration folder, or the text of why the system gives none.
  virtual Result<std::filesystem::path, std::string> config_folder() = 0;

  // Where commands run: threads that may block on files, the engine and its lock, none of
  // them the window's.
  virtual boost::asio::any_io_executor blocking_pool() = 0;
};

}  // namespace quibex::desktop
