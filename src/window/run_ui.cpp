/*
 * Wires the desktop server, flasher and syncer into a shell: app settings first, then the window,
 * the close guard, the menu, and the event loop.
 */
#include "window/run_ui.h"

#include <string_view>

#include "util/path.h"
#include "util/program.h"
#include "window/icon.h"

namespace window {

namespace {

constexpr std::string_view kDescription = "Offline Ovelio play library and flasher";

constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr int kMinWidth = 980;
constexpr int kMinHeight = 680;
// The page's own background, so nothing flashes white before it paints.
constexpr Colour kBackground{.red = 12, .green = 12, .blue = 13, .alpha = 255};

constexpr std::string_view kBusyTitle = "正在操作设备 / Device busy";
constexpr std::string_view kBusyMessage =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";

}  // namespace

// For a cleaned path such as /home/a/games, the start is /home/a. A bare name such as games gives
// ".", and /games gives "/".
std::string ChooserStart(const std::string& start) {
  if (start.empty()) return "";
  std::string clean = util::CleanPath(start);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

void LendHooks(Shell& shell, desktop::Hooks& hooks) {
  // GtkShell's ChooseFolder refuses to wait on the main thread, so this hook serves callers on
  // other threads.
  hooks.ChooseDir = [&shell](const std::string& title, const std::string& start) {
    return shell.ChooseFolder(FolderChoice{.title = title, .startFolder = ChooserStart(start)});
  };
  hooks.OpenURL = [&shell](const std::string& url) { return shell.OpenURL(url); };
}

util::Status RunUI(desktop::Server& server, flasher::Manager& flash, syncer::Manager& sync, Shell& shell,
                   const std::function<void()>& ready) {
  TRY(shell.CreateApp(AppSettings{
      .name = std::string(util::DisplayName),
      .description = std::string(kDescription),
      .icon = Icon(),
      .handler = [&server](desktop::Request& req, desktop::Response& res) { server.ServeHTTP(res, req); },
      // Quitting mid-write could leave the gadget unable to start.
      .shouldQuit = [&flash] { return !flash.Active(); },
      // Asks a running sync or move to stop; the process does not wait for it.
      .shutdown = [&sync] { sync.Cancel(); },
  }));
  // This comes after CreateApp, which sets up GTK and the application, and whose icon the window
  // uses.
  TRY(shell.CreateWindow(WindowSettings{
      .title = std::string(util::DisplayName),
      .width = kWidth,
      .height = kHeight,
      .minWidth = kMinWidth,
      .minHeight = kMinHeight,
      .startPage = "/",
      .background = kBackground,
  }));

  // While a flash is active, closing shows the busy dialog and returns false, which keeps the
  // window open.
  shell.OnClosing([&flash, &shell] {
    if (!flash.Active()) return true;
    shell.ShowInfo(std::string(kBusyTitle), std::string(kBusyMessage));
    return false;
  });
  shell.InstallMenu();
  if (ready) ready();
  return shell.Run();
}

}  // namespace window
