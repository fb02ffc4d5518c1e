/*
 * Turns a WebKit script message into a native call and carries its answer back. The signal handler
 * passes the message to `receive`, which wraps the reply object in a shared `PendingReply`, parses
 * the message, compares its token and leaves the choice of handler to `route`. Refusals,
 * operations and dispatched commands all answer through the same sink, which queues the answer
 * instead of touching WebKit objects itself. `deliver_event` is the opposite direction and does
 * not queue, so its caller must already be on the window's thread.
 */
#include "apps/desktop/host/page_bridge.hpp"

#include "apps/desktop/host/access_policy.hpp"
#include "apps/desktop/host/bridge_script.hpp"
#include "apps/desktop/host/host_logger.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace quibex::desktop::host {

namespace {

// A reply kept until the page queue hands it to the page. It holds the JavaScript context in
// which the call was made, so that the answer can be made a value of it.
class PendingReply {
 public:
  // WebKit only lends the reply and the context for the length of the signal handler, while the
  // answer is given in a later main loop turn, so both are referenced here and released in the
  // destructor.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The success value travels as JSON text that the bridge script parses; a failure rejects
  // the call with its text.
  void answer(const CommandReply& answer) {
    if (answer.ok) {
      JSCValue* value = jsc_value_new_string(context_, answer.body.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.body.c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Gives nothing for a message that is not an object, has no JSON form or does not parse. A
// JavaScript array counts as an object here, so the result can still be a JSON array.
std::optional<nlohmann::json> message_json(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  char* text = jsc_value_to_json(message, 0);
  if (text == nullptr) return std::nullopt;
  // The last argument turns parse exceptions off: bad text comes back as a discarded value, so
  // `text` is freed on that path too.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

PageBridge::PageBridge(PageQueue& queue, const CommandDispatcher& dispatcher, std::string token, bool test_operations)
    : queue_(queue), dispatcher_(dispatcher), token_(std::move(token)), test_operations_(test_operations) {}

// `emplace` keeps the first operation registered under a name; a second one with the same name is
// dropped silently.
void PageBridge::add_operation(std::string name, Operation operation) {
  operations_.emplace(std::move(name), std::move(operation));
}

void PageBridge::attach(WebKitUserContentManager* manager) {
  // The part after "::" is the signal's detail, which limits the handler to this one channel. The
  // handler is connected before the channel is registered, so that no message can arrive unheard.
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&PageBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kBridgeChannel).c_str(),
                                                                         nullptr);
}

int PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, void* self) {
  static_cast<PageBridge*>(self)->receive(message, reply);
  // TRUE tells WebKit that the reply is taken care of, even though it is usually answered after
  // this handler has returned.
  return TRUE;
}

void PageBridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // `ReplySink` may be copied along with its captures, and `PendingReply` cannot be, hence the
  // shared pointer. The last copy to go releases the WebKit references.
  ReplySink sink = [this, pending](CommandReply answer) {
    queue_.push([pending, answer = std::move(answer)] { pending->answer(answer); });
  };
  const auto parsed = message_json(message);
  // `value` throws on anything but an object, so an array that got through `message_json` has to
  // be ruled out first.
  const bool from_page = parsed && parsed->is_object() && parsed->value("token", "") == token_;
  if (!from_page) {
    // Any frame can post to the channel; only the application's top frame has the token.
    host_log()->warn("[bridge] refused a call without the page's token");
    sink(CommandReply::failure("bridge call refused: not from the application's page"));
    return;
  }
  const auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) {
    sink(CommandReply::failure("bridge call without a command name"));
    return;
  }
  const auto arguments = parsed->find("args");
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  // The arguments are passed by reference into `parsed`, which ends with this call; whoever
  // answers later must copy what it still needs.
  route(command->get<std::string>(), arguments == parsed->end() ? kNoArguments : *arguments, std::move(sink));
}

void PageBridge::route(const std::string& name, const nlohmann::json& arguments, ReplySink reply) {
  // The policy decides before the lookup, so registering an operation does not make it callable. A
  // name that is granted but not registered fails as not found and does not fall through to the
  // dispatcher.
  switch (plugin_access(name, test_operations_)) {
    case PluginAccess::Refused:
      reply(CommandReply::failure(not_allowed_text(name)));
      return;
    case PluginAccess::Granted:
      if (const auto operation = operations_.find(name); operation != operations_.end()) {
        operation->second(arguments, std::move(reply));
      } else {
        reply(CommandReply::failure("Command " + name + " not found"));
      }
      return;
    case PluginAccess::NotPlugin:
      dispatcher_.dispatch(name, arguments, std::move(reply));
      return;
  }
}

void PageBridge::deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload) {
  const auto script = event_call(name, payload);
  // No completion callback is given, so an error thrown by a page listener is not reported back
  // here.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace quibex::desktop::host
