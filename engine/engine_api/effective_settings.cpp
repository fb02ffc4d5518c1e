/*
 * Takes the configured value of a setting first, then overwrites it if the environment supplies a
 * usable one; the quota has no such second step. The configuration arrives by value, so its
 * strings and lists can be moved out.
 */
#include "engine/engine_api/effective_settings.hpp"

#include "engine/engine_api/parse_bootstrap_addrs.hpp"
#include "engine/engine_api/parse_port_number.hpp"
#include "engine/engine_api/parse_privacy_word.hpp"

namespace quibex::engine {

EffectiveSettings effective_settings(EngineConfig config, const Environment& environment) {
  EffectiveSettings settings;
  settings.data_dir = std::filesystem::path(std::move(config.data_dir));
  if (auto storage = environment("NODE_STORAGE")) settings.data_dir = std::filesystem::path(*storage);

  settings.listen_port = config.listen_port;
  if (auto text = environment("LISTEN_PORT")) {
    // A text the parser rejects is dropped without an error: with 4001 configured and such a
    // LISTEN_PORT, 4001 stays.
    if (auto port = parse_port_number(*text)) settings.listen_port = *port;
  }

  settings.bootstrap_addrs = std::move(config.bootstrap_addrs);
  // Replaces the configured list and does not add to it.
  if (auto text = environment("BOOTSTRAP_ADDRS")) settings.bootstrap_addrs = parse_bootstrap_addrs(*text);

  settings.privacy_mode = config.privacy_mode;
  if (auto word = environment("PRIVACY_MODE")) {
    if (auto mode = parse_privacy_word(*word)) settings.privacy_mode = *mode;
  }

  settings.tor_socks_port = config.tor_socks_port;
  if (auto text = environment("TOR_SOCKS_PORT")) {
    if (auto port = parse_port_number(*text)) settings.tor_socks_port = *port;
  }

  settings.quota_bytes = config.quota_bytes;
  return settings;
}

}  // namespace quibex::engine
