#pragma once
// The three commands on the settings file: `config_load`, `config_save`, `config_reset`. They
// take no engine lock and leave a started engine as it is.

#include "apps/desktop/commands/command_arguments.hpp"
#include "apps/desktop/commands/command_context.hpp"

namespace quibex::desktop {

PreparedCommand prepare_config_load(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_config_save(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_config_reset(const CommandContext& context, const CommandArguments& arguments);

}  // namespace quibex::desktop
