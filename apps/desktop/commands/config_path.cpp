/*
 * Resolves the path of the configuration file, making its folder first so that a later write has
 * somewhere to go.
 */
#include "apps/desktop/commands/config_path.hpp"

#include <system_error>

namespace quibex::desktop {

Result<std::filesystem::path, std::string> config_path(CommandHost& host) {
  auto folder = host.config_folder();
  if (!folder) return fail(std::move(folder).error());
  std::error_code error;
  // A folder that already exists is no failure: `error` stays clear, so only the error code is
  // tested and not the returned bool.
  std::filesystem::create_directories(*folder, error);
  if (error) return fail(error.message());
  return *folder / "config.json";
}

}  // namespace quibex::desktop
