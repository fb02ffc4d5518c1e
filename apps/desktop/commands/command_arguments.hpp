#pragma once
// The argument object of one page command, read by key. Every refusal names the command and
// the key, as "invalid args `{key}` for command `{command}`: {why}".

#include "apps/desktop/commands/persisted_config.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quibex::desktop {

class CommandArguments {
 public:
  // Both must outlive the reader. Anything but an object holds no keys.
  CommandArguments(std::string_view command, const nlohmann::json& arguments)
      : command_(command), arguments_(arguments) {}

  Result<std::string, std::string> text(std::string_view key) const;
  // Absent and null read as nothing.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<PersistedConfig, std::string> config(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view why) const;
  std::string missing(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& arguments_;
};

}  // namespace quibex::desktop
