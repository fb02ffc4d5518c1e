#pragma once
// The settings the page starts the engine with, as "config.json" holds them and as the `cfg`
// argument carries them.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::desktop {

struct PersistedConfig {
  // The storage folder as the user chose it; not tested here.
  std::string data_dir;
  std::uint64_t quota_bytes = 0;
  std::vector<std::string> bootstrap_addrs;
  // 0 lets the system choose.
  std::uint16_t listen_port = 0;
  // The privacy word as stored; the engine start maps it to a mode.
  std::string privacy_mode;
  std::optional<std::uint16_t> tor_socks_port;

  bool operator==(const PersistedConfig&) const = default;
};

// The file's form: two spaces per level, one member per line, no line break at the end.
std::string pretty_persisted_config(const PersistedConfig& config);
// The reply's form: no white space at all.
std::string serialize_persisted_config(const PersistedConfig& config);

// Reads the file's text: keys may repeat nowhere, only white space may follow the record, and
// every error ends with " at line {L} column {C}".
Result<PersistedConfig, std::string> persisted_config_from_json(std::string_view text);
// Reads a value the window has already parsed (so its keys are single): the same rules, errors
// without a place, and a list of more than six values refused by its length.
Result<PersistedConfig, std::string> persisted_config_from_value(std::string_view compact_json);

}  // namespace quibex::desktop
