/*
 * Looks up one key of a page command's JSON arguments and turns its value into a typed result or a
 * refusal text. The readers share `find`, which gives a null pointer for an absent key, and they
 * word their errors through `refusal`, so command and key are named the same way whatever went
 * wrong. Nothing is consumed by reading, so keys may be read in any order and more than once.
 */
#include "apps/desktop/commands/command_arguments.hpp"

#include <fmt/format.h>

namespace quibex::desktop {

namespace {

// The library keeps signed, unsigned and floating numbers as separate types; the default gathers
// them under one wording.
std::string_view json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::null: return "null";
    default: return "a number";
  }
}

}  // namespace

const nlohmann::json* CommandArguments::find(std::string_view key) const {
  if (!arguments_.is_object()) return nullptr;
  const auto found = arguments_.find(key);
  // The pointer leads into the caller's JSON, not into a copy, so it lasts only as long as that
  // value stays in place.
  return found == arguments_.end() ? nullptr : &*found;
}

std::string CommandArguments::refusal(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

std::string CommandArguments::missing(std::string_view key) const {
  // Command and key appear twice in the result: a missing `query` reads "invalid args `query` for
  // command `engine_search`: command engine_search missing required key query".
  return refusal(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string, std::string> CommandArguments::text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return fail(missing(key));
  // A null counts as present here, so it is refused as a wrong type and not as a missing key.
  if (!value->is_string()) {
    return fail(refusal(key, fmt::format("invalid type: {}, expected a string", json_kind(*value))));
  }
  return value->get<std::string>();
}

Result<std::optional<std::string>, std::string> CommandArguments::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return fail(refusal(key, fmt::format("invalid type: {}, expected a string or null", json_kind(*value))));
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<PersistedConfig, std::string> CommandArguments::config(std::string_view key) const {
  const nlohmann::json* value = find(key);
  // Only absence is caught here; a value of the wrong kind goes on to the record reader, whose
  // error is wrapped below. The `replace` handler makes `dump` substitute invalid UTF-8 where it
  // would otherwise throw.
  if (value == nullptr) return fail(missing(key));
  // The value was parsed whole by the window; its compact form goes through the same reader as
  // the file, so both follow one set of rules.
  auto config = persisted_config_from_value(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!config) return fail(refusal(key, config.error()));
  return std::move(config).value();
}

}  // namespace quibex::desktop
