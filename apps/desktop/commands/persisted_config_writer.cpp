/*
 * Writes the settings record as JSON through one shared function, so that the indented and the
 * compact form hold the same fields in the same order and differ only in layout.
 */
#include "apps/desktop/commands/persisted_config.hpp"

#include "engine/records/json_writer.hpp"

namespace quibex::desktop {

namespace {

std::string write_persisted_config(const PersistedConfig& config, engine::JsonForm form) {
  engine::JsonWriter writer(form);
  writer.begin_object();
  // The member names must stay equal to those in the reader's field table, or a saved value would
  // be skipped as unknown when read back.
  writer.key("data_dir").string(config.data_dir);
  writer.key("quota_bytes").number(config.quota_bytes);
  writer.key("bootstrap_addrs").begin_list();
  for (const auto& address : config.bootstrap_addrs) writer.string(address);
  writer.end_list();
  writer.key("listen_port").number(config.listen_port);
  writer.key("privacy_mode").string(config.privacy_mode);
  writer.key("tor_socks_port");
  // An absent port is written as null, which the reader turns back into an absent one.
  if (config.tor_socks_port) {
    writer.number(*config.tor_socks_port);
  } else {
    writer.null();
  }
  writer.end_object();
  return writer.take();
}

}  // namespace

std::string pretty_persisted_config(const PersistedConfig& config) {
  return write_persisted_config(config, engine::JsonForm::Indented);
}

std::string serialize_persisted_config(const PersistedConfig& config) {
  return write_persisted_config(config, engine::JsonForm::Compact);
}

}  // namespace quibex::desktop
