/*
 * Builds the text of the JavaScript that links page and native side: the script that sets up the
 * bridge, the calls that deliver events to it, and the random token it sends with each command. An
 * event call relies on the emit function the bridge script defines, so it works only in a page
 * where that script has run.
 */
#include "apps/desktop/host/bridge_script.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>

namespace quibex::desktop::host {

namespace {

// {0}: the token, {1}: the asset listener's port.
constexpr std::string_view kScript = R"js((() => {{
  const token = "{0}";
  const assetBase = "http://127.0.0.1:{1}/";
  const channel = window.webkit.messageHandlers.quibex;
  const listeners = new Map();
  let nextListener = 1;
  const invoke = (command, args) =>
    channel.postMessage({{ token, command, args: args === undefined ? {{}} : args }}).then(
      (text) => JSON.parse(text),
      (failure) => {{ throw failure instanceof Error ? failure.message : failure; }});
  const listen = (event, handler) => {{
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {{
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    }});
  }};
  const emit = (event, payload) => {{
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {{
      try {{ handler({{ event, id, payload }}); }} catch (error) {{ console.error(error); }}
    }}
  }};
  Object.defineProperty(window, "__QUIBEX__", {{ value: Object.freeze({{
    invoke,
    listen,
    assetUrl: (path) => assetBase + encodeURIComponent(path),
    platform: "linux",
  }}) }});
  Object.defineProperty(window, "__QUIBEX_EMIT__", {{ value: emit }});
}})();
)js";

}  // namespace

std::string bridge_script(std::string_view token, std::uint16_t asset_port) {
  // The token lands unescaped inside a quoted JavaScript string, so it must hold no quote,
  // backslash or line break. Literal braces in the template are doubled because fmt reads single
  // ones as fields.
  return fmt::format(fmt::runtime(kScript), token, asset_port);
}

std::string event_call(std::string_view name, std::string_view payload) {
  // The payload travels as a string literal and is parsed on the page, so that no text of it is
  // ever read as script.
  const auto literal = [](std::string_view text) {
    // Invalid UTF-8 is replaced instead of making the dump throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // A payload of {"a":1} becomes JSON.parse("{\"a\":1}"). Text that is not valid JSON would throw
  // on the page.
  return fmt::format("window.__QUIBEX_EMIT__({}, JSON.parse({}));", literal(name), literal(payload));
}

std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  // Zero padding keeps the length fixed: 0x1f gives "0000001f", and eight such groups make 64
  // digits.
  for (int i = 0; i < 8; ++i) token += fmt::format("{:08x}", device());
  return token;
}

}  // namespace quibex::desktop::host
