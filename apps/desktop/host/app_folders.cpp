/*
 * Joins the application's identifier to GLib's per-user configuration, data and cache folders; it
 * only builds the paths and creates nothing on disk.
 */
#include "apps/desktop/host/app_folders.hpp"

#include "apps/desktop/host/app_identity.hpp"

#include <glib.h>

namespace quibex::desktop::host {

AppFolders app_folders() {
  const std::filesystem::path id(kAppIdentifier);
  const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / id;
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / id;
  return {std::filesystem::path(g_get_user_config_dir()) / id, data, data / "logs", data / "webview",
          cache / "webview"};
}

}  // namespace quibex::desktop::host
