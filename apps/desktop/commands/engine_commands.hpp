#pragma once
// The commands on the engine: the three that answer at once or start it
// (`engine_start_with_config`, `engine_status`, `engine_get_stream_url`) and the five that may
// run long (`engine_share_file`, `engine_search`, `engine_download_to_path`,
// `engine_prepare_preview`, `engine_manifest_get`). Every one holds the engine lock for its
// engine operation, and every one runs on the blocking pool, so that a command waiting for the
// lock never holds up the window.

#include "apps/desktop/commands/command_arguments.hpp"
#include "apps/desktop/commands/command_context.hpp"

namespace quibex::desktop {

PreparedCommand prepare_engine_start_with_config(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_status(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_get_stream_url(const CommandContext& context, const CommandArguments& arguments);

PreparedCommand prepare_engine_share_file(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_search(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_download_to_path(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_prepare_preview(const CommandContext& context, const CommandArguments& arguments);
PreparedCommand prepare_engine_manifest_get(const CommandContext& context, const CommandArguments& arguments);

}  // namespace quibex::desktop
