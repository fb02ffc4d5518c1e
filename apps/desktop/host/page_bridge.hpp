#pragma once
// The page's calls to the native side: every message on the bridge channel is checked against
// the launch's token, which only the top frame of the page's own origin holds, then either
// refused by the access policy, handed to one of the shell's own operations, or handed to the
// command dispatcher. Every answer reaches the page through the page queue, so that a
// command's events come before its reply.

#include "apps/desktop/commands/command_dispatcher.hpp"
#include "apps/desktop/host/page_queue.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace quibex::desktop::host {

class PageBridge {
 public:
  // One of the shell's operations: runs on the window's thread, answers through `reply` once,
  // now or later.
  using Operation = std::function<void(const nlohmann::json& arguments, ReplySink reply)>;

  PageBridge(PageQueue& queue, const CommandDispatcher& dispatcher, std::string token, bool test_operations);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The shell operation `name`, which the access policy must grant.
  void add_operation(std::string name, Operation operation);

  // Listens on the bridge channel of `manager`; the bridge must outlive it.
  void attach(WebKitUserContentManager* manager);

  // Hands an event to the page's listeners; on the window's thread.
  static void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload);

 private:
  static int on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                        void* self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void route(const std::string& name, const nlohmann::json& arguments, ReplySink reply);

  PageQueue& queue_;
  const CommandDispatcher& dispatcher_;
  std::string token_;
  bool test_operations_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace quibex::desktop::host
