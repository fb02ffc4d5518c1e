#pragma once
// The application's one window, "main": a GTK window holding the web view that shows the page
// from the application's own origin.

#include <cstdint>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quibex::desktop::host {

struct AppFolders;

struct MainWindowOptions {
  std::string bridge_script;
  std::string content_security_policy;
  // Tests drive the window through WebDriver, and media play without a user's gesture.
  bool automation = false;
};

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// Builds the window and its web view, hidden; `show_main_window` loads the page and shows it.
MainWindow create_main_window(const AppFolders& folders, const MainWindowOptions& options);
void show_main_window(const MainWindow& window);

}  // namespace quibex::desktop::host
