// The process entry: one engine, unstarted, behind the command layer's lock; the window with
// the page; then the main loop for the rest of the process's life.

#include "apps/desktop/commands/command_dispatcher.hpp"
#include "apps/desktop/commands/shared_engine.hpp"
#include "apps/desktop/host/app_folders.hpp"
#include "apps/desktop/host/app_logging.hpp"
#include "apps/desktop/host/app_identity.hpp"
#include "apps/desktop/host/asset_server.hpp"
#include "apps/desktop/host/bridge_script.hpp"
#include "apps/desktop/host/content_policy.hpp"
#include "apps/desktop/host/file_dialogs.hpp"
#include "apps/desktop/host/host_logger.hpp"
#include "apps/desktop/host/main_window.hpp"
#include "apps/desktop/host/page_bridge.hpp"
#include "apps/desktop/host/page_queue.hpp"
#include "apps/desktop/host/path_operations.hpp"
#include "apps/desktop/host/restart.hpp"
#include "apps/desktop/host/window_host.hpp"
#include "engine/engine_api/engine_handle.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quibex::desktop;
using namespace quibex::desktop::host;

// Tests only: WebDriver may drive the window, and the tests answer its dialogs.
constexpr std::string_view kAutomationFlag = "--automation";

// Matches a whole argument by content, starting at index 1 so the program's own path is never
// tested: "--automation" counts, "--automation=1" does not.
bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kAutomationFlag) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  const bool automation = automation_requested(argc, argv);
  // A restart runs the program again as it was started.
  const std::vector<std::string> arguments(argv, argv + argc);
  // gtk_init may remove options it recognises from argc and argv, so the flag and the copy of the
  // arguments are both taken before it.
  gtk_init(&argc, &argv);
  const AppFolders folders = app_folders();
  start_app_logging(folders.logs);
  host_log()->info("[window] {} {} starting, pid {}{}", kProductName, kVersion, getpid(),
                   automation ? " (automation)" : "");

  const quibex::engine::EngineHandle engine;
  const SharedEngine shared(engine);

  // Started before the window because the page script and the content policy both need the
  // listener's port. The callback asks the engine for its status on each call, so it yields no
  // folder for as long as the engine reports no data directory.
  auto assets = AssetServer::start(
      [engine]() -> std::optional<std::filesystem::path> {
        auto data_dir = engine.status().data_dir;
        if (!data_dir) return std::nullopt;
        return std::filesystem::path(*data_dir) / "downloads";
      },
      std::string(kPageOrigin));
  if (!assets) {
    host_log()->critical("[window] no loopback listener for local files: {}", assets.error());
    return 1;
  }

  // The page script and the PageBridge below must get this same token.
  const std::string token = new_bridge_token();
  const MainWindow window = create_main_window(
      folders, {bridge_script(token, (*assets)->port()), content_security_policy((*assets)->port()), automation});

  PageQueue queue;
  WindowHost host(queue, folders.config, [view = window.view](const std::string& name, const std::string& payload) {
    PageBridge::deliver_event(view, name, payload);
  });
  const CommandDispatcher dispatcher(host, shared);
  PageBridge bridge(queue, dispatcher, token, automation);
  // The operations capture locals of run() by reference; those stay alive while gtk_main() blocks
  // below.
  bridge.add_operation("path.resolve_directory", [&folders](const nlohmann::json& arguments, ReplySink reply) {
    reply(resolve_directory(folders, arguments));
  });
  bridge.add_operation("path.join",
                       [](const nlohmann::json& arguments, ReplySink reply) { reply(join_paths(arguments)); });
  FileDialogs dialogs(window.window);
  // The reply sink is moved into the dialog call, so the answer need not be ready when this
  // handler returns, unlike the path operations, which reply at once.
  bridge.add_operation("dialog.open", [&dialogs](const nlohmann::json& options, ReplySink reply) {
    dialogs.open(options, std::move(reply));
  });
  bridge.add_operation("dialog.save", [&dialogs](const nlohmann::json& options, ReplySink reply) {
    dialogs.save(options, std::move(reply));
  });
  // Without the flag this operation is not registered at all.
  if (automation) {
    bridge.add_operation("test.answer_dialog", [&dialogs](const nlohmann::json& answer, ReplySink reply) {
      reply(dialogs.answer_for_tests(answer));
    });
  }
  // Tells the two ways out of the main loop apart: it stays false when the window is destroyed and
  // turns true only in the queued restart step.
  bool restart = false;
  bridge.add_operation("process.restart", [&queue, &restart](const nlohmann::json&, ReplySink reply) {
    reply(CommandReply::value("null"));
    // After the reply, in the page queue's order, the main loop ends and the program starts again.
    queue.push([&restart] {
      restart = true;
      gtk_main_quit();
    });
  });
  // Comes after every add_operation and before the window is shown.
  bridge.attach(window.content);

  g_signal_connect(window.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  show_main_window(window);
  host_log()->info("[window] window shown");
  gtk_main();
  // Any return from restart_program counts as a failure, so a restart that did not happen ends
  // with status 1, a plain close with 0.
  if (restart) {
    const auto failure = restart_program(arguments);
    host_log()->critical("[window] the restart failed: {}", failure);
    return 1;
  }
  host_log()->info("[window] window closed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // Work in progress on other threads ends with the process: nothing is awaited.
  host_log()->flush();
  // _Exit skips static destructors and atexit handlers, which is why the log is flushed by hand
  // first; the locals of run() are already destroyed by then.
  std::_Exit(status);
}
