// The page's top bar as the window's drag region: the style sheet marks where a press may move
// the window (the custom property --ovelio-drag, inherited, "drag" or "no-drag"); a script of the
// shell's own, outside the page's policy, tells the shell once such a press has moved a few
// pixels, and the shell hands the move to the window manager. A press that does not move stays
// a click, so links inside the bar keep working.
#include <memory>
#include <string>

#include "window/gtk_parts.h"

namespace window::gtk {

namespace {

constexpr const char* kHandler = "ovelioDrag";

constexpr const char* kScript = R"JS((() => {
  const threshold = 4;
  let start = null;
  const marked = (target) => {
    const el = target instanceof Element ? target : target && target.parentElement;
    return !!el && getComputedStyle(el).getPropertyValue("--ovelio-drag").trim() === "drag";
  };
  addEventListener("mousedown", (e) => {
    start = e.button === 0 && marked(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  addEventListener("mousemove", (e) => {
    if (!start) return;
    if (!(e.buttons & 1)) { start = null; return; }
    if (Math.abs(e.screenX - start.x) < threshold && Math.abs(e.screenY - start.y) < threshold) return;
    start = null;
    window.webkit.messageHandlers.ovelioDrag.postMessage("move");
  }, true);
  addEventListener("mouseup", () => { start = null; }, true);
})();)JS";

// The press that may become a move: where it was on the screen, while its button is held.
struct Press {
  GtkWidget* view;
  bool held = false;
  int x = 0;
  int y = 0;
};

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* press = static_cast<Press*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    press->held = true;
    press->x = static_cast<int>(event->x_root);
    press->y = static_cast<int>(event->y_root);
  }
  return FALSE;  // the page gets the press as ever
}

gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<Press*>(data)->held = false;
  return FALSE;
}

void onMoveAsked(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* press = static_cast<Press*>(data);
  if (!press->held) return;  // released before the message came
  press->held = false;
  GtkWidget* top = gtk_widget_get_toplevel(press->view);
  if (!GTK_IS_WINDOW(top)) return;
  gtk_window_begin_move_drag(GTK_WINDOW(top), GDK_BUTTON_PRIMARY, press->x, press->y, GDK_CURRENT_TIME);
}

void dropPress(gpointer data) { std::unique_ptr<Press>(static_cast<Press*>(data)); }

}  // namespace

void EnableDragRegion(WebKitWebView* view) {
  auto* manager = webkit_web_view_get_user_content_manager(view);
  auto* press = std::make_unique<Press>(Press{.view = GTK_WIDGET(view)}).release();
  // The press record lives as long as the content manager, which the view holds to its end.
  g_object_set_data_full(G_OBJECT(manager), "ovelio-drag-press", press, dropPress);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), press);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onRelease), press);
  g_signal_connect(manager, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(onMoveAsked),
                   press);
  webkit_user_content_manager_register_script_message_handler(manager, kHandler);
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script(
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr),
      webkit_user_script_unref);
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace window::gtk
