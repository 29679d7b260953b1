#include <memory>

#include "window/gtk_parts.h"
#include "window/origin.h"

namespace window::gtk {

namespace {

using OpenOutside = std::function<void(const std::string& url)>;

bool webAddress(const std::string& uri) {
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  return scheme && (g_ascii_strcasecmp(scheme.get(), "https") == 0 || g_ascii_strcasecmp(scheme.get(), "http") == 0);
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own choice
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  // The page's own origin, in this view; never a second window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && OwnTarget(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Only a link the user clicked leaves for the browser, never a script sending the view away.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action);
  if (webAddress(uri) && clicked) (*static_cast<OpenOutside*>(data))(uri);
  return TRUE;
}

void dropOpenOutside(gpointer data, GClosure*) { std::unique_ptr<OpenOutside>(static_cast<OpenOutside*>(data)); }

}  // namespace

void GuardNavigation(WebKitWebView* view, std::function<void(const std::string& url)> openOutside) {
  auto hook = std::make_unique<OpenOutside>(std::move(openOutside));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide), hook.release(), dropOpenOutside, G_CONNECT_DEFAULT);
}

}  // namespace window::gtk
