#pragma once
// Which operations of the shell the page may call. A page call is either one of the
// application's commands (not subject to the policy) or an operation of one of the shell's
// plugins, named "{plugin}.{operation}"; the page is granted exactly the operations it uses.

#include <string>
#include <string_view>

namespace quibex::desktop::host {

enum class PluginAccess {
  // Not a plugin operation: an application command, or an unknown name.
  NotPlugin,
  Granted,
  Refused,
};

// `test_operations`: the operations that exist only when tests drive the window.
PluginAccess plugin_access(std::string_view name, bool test_operations);

// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);

}  // namespace quibex::desktop::host
