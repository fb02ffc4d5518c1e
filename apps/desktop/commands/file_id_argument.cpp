/*
 * Reads the file identifier from a command's arguments and lets the engine's own check judge it,
 * so a caller gets either a checked id or the first error met.
 */
#include "apps/desktop/commands/file_id_argument.hpp"

#include "engine/validate_id.hpp"

namespace quibex::desktop {

Result<std::string, std::string> file_id_argument(const CommandArguments& arguments) {
  auto file_id = arguments.text("fileId");
  if (!file_id) return file_id;
  // This message goes out as the engine words it, without the "invalid args" prefix that the
  // argument reader puts on its refusals.
  if (auto valid = engine::validate_id(*file_id); !valid) return fail(valid.error().message());
  return file_id;
}

}  // namespace quibex::desktop
