/*
 * Builds the GTK window around a WebKit view and keeps that view on the application's own page.
 * Creation sets up storage, page files, the bridge script and the view, and connects the
 * navigation handlers before anything is loaded; showing the window then starts the load. One
 * handler decides which addresses may load at all, and a second one brings the top frame back if
 * it commits a page elsewhere. With automation on, a test session is given this same view to
 * drive.
 */
#include "apps/desktop/host/main_window.hpp"

#include "apps/desktop/host/app_folders.hpp"
#include "apps/desktop/host/app_identity.hpp"
#include "apps/desktop/host/host_logger.hpp"
#include "apps/desktop/host/page_scheme.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

namespace quibex::desktop::host {

namespace {

// The added slash ends the origin, so a longer host or port that merely begins with the same text
// does not match.
bool on_page_origin(std::string_view uri) { return uri.starts_with(std::string(kPageOrigin) + "/"); }

// Frames may show the streaming server's pages; nothing else is ever loaded.
bool may_load(std::string_view uri) {
  // The colon after each host requires an explicit port, and keeps out names that only begin with
  // "localhost".
  return on_page_origin(uri) || uri == "about:blank" || uri == "about:srcdoc" || uri.starts_with("http://127.0.0.1:") ||
         uri.starts_with("http://localhost:");
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // New windows are refused whatever their address, since the application has one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && may_load(uri)) return FALSE;
  // A dropped file, a link or a script leading away from the application: stay on the page.
  host_log()->warn("[window] refused navigation to {}", log::escape(uri == nullptr ? "" : uri, 300));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The top frame must stay on the page's own origin: loopback addresses are admitted for frames
// only, and a top frame that left the origin is brought back.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // At commit the view's address is the one really being loaded, after redirects. The start page
  // must itself be on the page origin, or this would reload it endlessly.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && !on_page_origin(uri)) {
    host_log()->warn("[window] the page left its origin for {}; loading it again", log::escape(uri, 300));
    webkit_web_view_load_uri(view, std::string(kPageStart).c_str());
  }
}

// The session gets the existing view, passed as the signal's user data, instead of a new one.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference to the information.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

MainWindow create_main_window(const AppFolders& folders, const MainWindowOptions& options) {
  // The page keeps its storage from one run to the next, in the application's own folders.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folders.web_data.c_str(), "base-cache-directory", folders.web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Registered on the context before the view exists, so the first load already finds the page's
  // files and policy.
  serve_page_files(context, options.content_security_policy);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string page_files = std::string(kPageOrigin) + "/*";
  // The list ends with a null pointer and points into the string above, which must outlive the
  // call that creates the script.
  const char* const allow_list[] = {page_files.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", options.automation ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_DENY, nullptr);
  // These properties can be given only at construction, so the context, script manager and
  // policies must be ready before this call.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                            "website-policies", policies, nullptr));
  g_object_unref(policies);
  // The view holds its own reference, so the context stays usable below.
  g_object_unref(context);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(kProductName).c_str());
  gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
  // Only the minimum size is filled in, and the hint flag tells GTK to read just those fields.
  GdkGeometry minimum{};
  minimum.min_width = kMainWindow.min_width;
  minimum.min_height = kMainWindow.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The window takes over the view's floating reference, so destroying the window also lets go of
  // the view.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return {window, view, content};
}

void show_main_window(const MainWindow& window) {
  // The handlers were connected at creation, so this first load is already checked by them.
  webkit_web_view_load_uri(window.view, std::string(kPageStart).c_str());
  gtk_widget_show_all(GTK_WIDGET(window.window));
  // Gives the page the keyboard from the start, without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(window.view));
}

}  // namespace quibex::desktop::host
