/*
 * Implements the engine commands for starting, asking the status and getting a stream URL.
 * Arguments are checked while the command is prepared; the returned body then takes the engine
 * lock, runs its operation through `Held::call` and turns the result into a reply. A poisoned lock
 * is answered at once, without touching the engine. The lock is held until the body returns, so
 * the bodies run one after another on a shared engine.
 */
#include "apps/desktop/commands/debug_text.hpp"
#include "apps/desktop/commands/engine_commands.hpp"
#include "apps/desktop/commands/file_id_argument.hpp"
#include "apps/desktop/commands/page_records.hpp"
#include "engine/engine_api/parse_privacy_word.hpp"

#include <fmt/format.h>

namespace quibex::desktop {

namespace {

engine::EngineConfig engine_config_from(const PersistedConfig& config) {
  engine::EngineConfig out;
  out.data_dir = config.data_dir;
  out.bootstrap_addrs = config.bootstrap_addrs;
  out.quota_bytes = config.quota_bytes;
  out.listen_port = config.listen_port;
  // A word the engine does not know starts it in the open mode, as the page's own words do.
  out.privacy_mode = engine::parse_privacy_word(config.privacy_mode).value_or(engine::PrivacyMode::Normal);
  out.tor_socks_port = config.tor_socks_port;
  return out;
}

CommandReply start_engine(const CommandContext& context, const PersistedConfig& config) {
  auto held = context.engine.take();
  if (!held) return engine_lock_poisoned();
  // `call` runs the lambda before it returns, so capturing `config` by reference is enough.
  auto started = held->call("start_with_config", [&](const engine::EngineHandle& engine) {
    return engine.start_with_config(engine_config_from(config));
  });
  if (!started) return CommandReply::failure(started.error().message());
  // The running engine's values, after its environment had its say (and from the first start
  // when this one found it running).
  const auto info = held->call("status", [](const engine::EngineHandle& engine) { return engine.status(); });
  send_log_line(context.host, fmt::format("engine started. data_dir={} quota={} privacy_mode={}",
                                          debug_optional_text(info.data_dir), info.storage_quota_bytes,
                                          engine::to_string(info.privacy_mode)));
  return CommandReply::value(std::string(kJsonNull));
}

}  // namespace

PreparedCommand prepare_engine_start_with_config(const CommandContext& context, const CommandArguments& arguments) {
  auto config = arguments.config("cfg");
  if (!config) return fail(std::move(config).error());
  // The config moves into the body because it runs after this function has returned.
  return CommandBody([context, config = std::move(config).value()] { return start_engine(context, config); });
}

PreparedCommand prepare_engine_status(const CommandContext& context, const CommandArguments&) {
  return CommandBody([context] {
    auto held = context.engine.take();
    if (!held) return engine_lock_poisoned();
    const auto info = held->call("status", [](const engine::EngineHandle& engine) { return engine.status(); });
    return CommandReply::value(serialize_engine_status(info));
  });
}

PreparedCommand prepare_engine_get_stream_url(const CommandContext& context, const CommandArguments& arguments) {
  auto file_id = file_id_argument(arguments);
  // A malformed identifier is refused here, without waiting for a lock that a long operation may
  // be holding.
  if (!file_id) return fail(std::move(file_id).error());
  return CommandBody([context, file_id = std::move(file_id).value()] {
    auto held = context.engine.take();
    if (!held) return engine_lock_poisoned();
    auto url = held->call("get_stream_url",
                          [&](const engine::EngineHandle& engine) { return engine.get_stream_url(file_id); });
    if (!url) return CommandReply::failure(url.error().message());
    // The reply body is JSON, so the bare URL has to be quoted and escaped as a string.
    return CommandReply::value(json_string(*url));
  });
}

}  // namespace quibex::desktop
