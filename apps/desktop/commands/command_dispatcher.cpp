/*
 * Maps a command name to its starter and carries the call through to its reply. The starter reads
 * the arguments on the caller's thread, where a refusal is answered at once. The body it returns
 * is posted to the host's blocking pool, and there its result, or the exception it threw, becomes
 * the reply. Calls share only the context, which holds the host and the engine.
 */
#include "apps/desktop/commands/command_dispatcher.hpp"

#include "apps/desktop/commands/command_arguments.hpp"
#include "apps/desktop/commands/engine_commands.hpp"
#include "apps/desktop/commands/settings_commands.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace quibex::desktop {

namespace {

struct CommandEntry {
  std::string_view name;
  CommandStarter start;
};

// The size is written out by hand and must match the list. Too small does not compile; too large
// leaves entries with an empty name and a null starter, which an empty command name would match.
constexpr std::array<CommandEntry, 11> kCommands{{
    {"config_load", prepare_config_load},
    {"config_save", prepare_config_save},
    {"config_reset", prepare_config_reset},
    {"engine_start_with_config", prepare_engine_start_with_config},
    {"engine_status", prepare_engine_status},
    {"engine_get_stream_url", prepare_engine_get_stream_url},
    {"engine_share_file", prepare_engine_share_file},
    {"engine_search", prepare_engine_search},
    {"engine_download_to_path", prepare_engine_download_to_path},
    {"engine_prepare_preview", prepare_engine_prepare_preview},
    {"engine_manifest_get", prepare_engine_manifest_get},
}};

// A body that throws ended abnormally: the engine lock it held (if any) is poisoned by now, and
// the call is answered with what the exception says.
CommandReply run_to_reply(const CommandBody& body) {
  // Nothing may escape from here: the reply is sent only after this returns, so a loose exception
  // would leave the page without an answer and reach the pool's thread.
  try {
    return body();
  } catch (const std::exception& fault) {
    return CommandReply::failure(std::string("Task join error: ") + fault.what());
  } catch (...) {
    return CommandReply::failure("Task join error: the operation ended abnormally");
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(CommandHost& host, SharedEngine engine) : context_{host, std::move(engine)} {}

void CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& arguments, ReplySink reply) const {
  const auto entry = std::find_if(kCommands.begin(), kCommands.end(),
                                  [name](const CommandEntry& command) { return command.name == name; });
  if (entry == kCommands.end()) {
    reply(CommandReply::failure("Command " + std::string(name) + " not found"));
    return;
  }
  // The `CommandArguments` is a temporary that refers to the caller's JSON. A starter must
  // therefore copy what its body needs, because the body may run after both are gone.
  auto body = entry->start(context_, CommandArguments(entry->name, arguments));
  if (!body) {
    reply(CommandReply::failure(std::move(body).error()));
    return;
  }
  // Body and reply sink are moved into the handler, which owns them, since this function may
  // return before the handler runs.
  boost::asio::post(context_.host.blocking_pool(),
                    [body = std::move(body).value(), reply = std::move(reply)] { reply(run_to_reply(body)); });
}

}  // namespace quibex::desktop
