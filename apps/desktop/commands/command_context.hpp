#pragma once
// What every command body works with, and the pieces they share.

#include "apps/desktop/commands/command_host.hpp"
#include "apps/desktop/commands/shared_engine.hpp"
#include "common/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quibex::desktop {

class CommandArguments;

struct CommandContext {
  // Outlives every command started through it.
  CommandHost& host;
  SharedEngine engine;
};

// The part of a command that runs on the blocking pool: it sends the command's events and
// gives its reply.
using CommandBody = std::function<CommandReply()>;
// A command whose arguments were read: its body, or the refusal that is its whole reply.
using PreparedCommand = Result<CommandBody, std::string>;
using CommandStarter = PreparedCommand (*)(const CommandContext&, const CommandArguments&);

// One "engine:log" line; a line that cannot be sent is dropped.
void send_log_line(CommandHost& host, std::string_view line);

inline CommandReply engine_lock_poisoned() { return CommandReply::failure(std::string(kEngineLockPoisoned)); }
inline constexpr std::string_view kJsonNull = "null";

}  // namespace quibex::desktop
