#pragma once
// The one entry for the page's native commands: selects a command by its exact name, reads its
// arguments and runs its body on the host's blocking pool. It never waits: not for the engine,
// not for its lock, not for files, so the window's thread that calls it stays free.

#include "apps/desktop/commands/command_context.hpp"
#include "apps/desktop/commands/command_host.hpp"
#include "apps/desktop/commands/shared_engine.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quibex::desktop {

class CommandDispatcher {
 public:
  // `host` outlives the dispatcher and every command it started.
  CommandDispatcher(CommandHost& host, SharedEngine engine);

  // Starts the command `name` with the page's argument object and returns at once. `reply`
  // gets its answer: an unknown name ("Command {name} not found") and an argument refused are
  // answered before this returns, everything else later from the pool, after the command's
  // events.
  void dispatch(std::string_view name, const nlohmann::json& arguments, ReplySink reply) const;

 private:
  CommandContext context_;
};

}  // namespace quibex::desktop
