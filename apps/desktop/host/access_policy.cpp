/*
 * Sorts a name from the page into one of three answers by looking it up in fixed tables. The part
 * before the first dot decides whether it is a plugin operation at all; after that the full name
 * must be listed, so an operation that is not listed is refused.
 */
#include "apps/desktop/host/access_policy.hpp"

#include <algorithm>
#include <array>

namespace quibex::desktop::host {

namespace {

// Every plugin of the shell, whether or not the page is granted any of its operations.
constexpr std::array<std::string_view, 15> kPlugins{"app",  "event", "image",   "menu",   "path",
                                                    "resources", "tray",  "webview", "window", "dialog",
                                                    "fs",   "os",    "process", "log",    "test"};

constexpr std::array<std::string_view, 5> kGranted{"dialog.open", "dialog.save", "path.resolve_directory",
                                                   "path.join", "process.restart"};

constexpr std::array<std::string_view, 1> kGrantedToTests{"test.answer_dialog"};

bool listed(auto const& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

// For example, "config_load" and "other.open" are NotPlugin, "fs.read" is Refused and "path.join"
// is Granted. "test.answer_dialog" is Refused unless test_operations is set.
PluginAccess plugin_access(std::string_view name, bool test_operations) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || !listed(kPlugins, name.substr(0, dot))) return PluginAccess::NotPlugin;
  if (listed(kGranted, name)) return PluginAccess::Granted;
  if (test_operations && listed(kGrantedToTests, name)) return PluginAccess::Granted;
  return PluginAccess::Refused;
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace quibex::desktop::host
