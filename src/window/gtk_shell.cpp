#include "window/gtk_shell.h"

#include <fmt/format.h>

#include "util/log.h"
#include "window/display.h"
#include "window/gtk_shell_impl.h"
#include "window/main_thread.h"

namespace window {

namespace {

constexpr const char* kAppID = "com.tallowick.OvelioVezed";

std::string cssColour(const Colour& c) {
  return fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.red, c.green, c.blue,
                     c.alpha / 255.0);
}

}  // namespace

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

util::Status GtkShell::CreateApp(AppSettings settings) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string display = SessionDisplay();
    return util::Fail(util::Errorf("cannot open the display {}", display.empty() ? "(none named)" : display));
  }
  impl_->app = std::move(settings);
  // The description has no place here: Linux desktops show it from a program's desktop entry.
  g_set_application_name(impl_->app.name.c_str());
  // The program's own lock decides about instances: one per state folder, side by side.
  impl_->application = GRef<GtkApplication>::Take(gtk_application_new(kAppID, G_APPLICATION_NON_UNIQUE));
  auto* app = G_APPLICATION(impl_->application.get());
  g_signal_connect(app, "activate", G_CALLBACK(Impl::onActivate), impl_.get());
  g_signal_connect(app, "shutdown", G_CALLBACK(Impl::onShutdown), impl_.get());
  GError* raw = nullptr;
  bool registered = g_application_register(app, nullptr, &raw);
  GErrorPtr err(raw);
  if (!registered) return util::Fail(util::Error::New("register the application: " + Message(err.get(), "failed")));

  auto quit = GRef<GSimpleAction>::Take(g_simple_action_new("quit", nullptr));
  g_signal_connect(quit.get(), "activate", G_CALLBACK(Impl::onQuit), impl_.get());
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit.get()));
  return {};
}

util::Status GtkShell::CreateWindow(WindowSettings settings) {
  auto& impl = *impl_;
  // The view first: its processes start while the window is put together.
  // Nothing of the page is kept on disk: its token is new every run.
  impl.context = GRef<WebKitWebContext>::Take(webkit_web_context_new_ephemeral());
  impl.scheme = std::make_unique<Scheme>(impl.context.get(), impl.app.handler);
  impl.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl.context.get()));
  // Drawn by the processor: the page needs no graphics card, and a GL context for it (on a
  // machine without one, a software one) costs the web view's process some 80 MiB.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const auto& bg = settings.background;
  GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(impl.view, &rgba);
  gtk::GuardNavigation(impl.view, [this](const std::string& url) {
    if (auto st = OpenURL(url); !st) util::Logf("window: open {}: {}", url, st.error().Message());
  });
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(Impl::onWebProcessGone), nullptr);
  gtk::EnableDragRegion(impl.view);
  webkit_web_view_load_uri(impl.view, PageURI(settings.startPage).c_str());

  auto icons = TRY(gtk::IconSizes(impl.app.icon));
  GList* list = nullptr;
  for (auto& icon : icons) list = g_list_append(list, icon.get());
  gtk_window_set_default_icon_list(list);  // takes references of its own
  g_list_free(list);

  impl.window = gtk_application_window_new(impl.application.get());
  auto* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.minWidth;
  geometry.min_height = settings.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  auto css = GRef<GtkCssProvider>::Take(gtk_css_provider_new());
  std::string rule = cssColour(settings.background);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl.window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::onDelete), impl_.get());
  g_signal_connect(impl.window, "destroy", G_CALLBACK(Impl::onDestroy), impl_.get());

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));
  gtk_widget_show_all(impl.window);
  return {};
}

void GtkShell::OnClosing(std::function<bool()> mayClose) { impl_->mayClose = std::move(mayClose); }

void GtkShell::InstallMenu() {
  // Linux desktops have no application menu with a Quit item; its shortcut stands in for it.
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(impl_->application.get(), "app.quit", accels);
}

util::Result<std::string> GtkShell::ChooseFolder(const FolderChoice& choice) {
  // The caller waits; the main thread must stay free to show the chooser and serve the page.
  if (impl_->onMainThread()) return util::Fail(util::Error::New("the folder chooser cannot wait on the main thread"));
  auto promise = std::make_shared<std::promise<util::Result<std::string>>>();
  auto result = promise->get_future();
  OnMainThread([impl = impl_.get(), choice, promise] {
    gtk::ShowFolderChooser(impl->parent(), choice,
                           [promise](util::Result<std::string> chosen) { promise->set_value(std::move(chosen)); });
  });
  return result.get();
}

void GtkShell::ShowInfo(const std::string& title, const std::string& message) {
  gtk::RunInfoDialog(impl_->parent(), title, message);
}

util::Status GtkShell::OpenURL(const std::string& url) {
  auto* impl = impl_.get();
  return impl->onMain<void>([impl, url]() -> util::Status {
    GError* raw = nullptr;
    bool shown = gtk_show_uri_on_window(impl->parent(), url.c_str(), GDK_CURRENT_TIME, &raw);
    GErrorPtr err(raw);
    if (!shown) return util::Fail(util::Error::New(Message(err.get(), "no program opens web addresses")));
    return {};
  });
}

util::Status GtkShell::Run() {
  int status = g_application_run(G_APPLICATION(impl_->application.get()), 0, nullptr);
  if (status != 0) return util::Fail(util::Errorf("the window's event loop ended with status {}", status));
  return {};
}

}  // namespace window
