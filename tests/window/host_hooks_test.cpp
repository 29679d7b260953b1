// What the window lends the desktop server: the folder chooser, shown on the main thread while
// the asking request waits, and the desktop's default browser.
#include <fstream>

#include "window_rig.h"

namespace windowtest {
namespace {

using HostHooks = WindowRig;

const std::string kChooserTitle = "选择玩法存储目录 / Choose library folder";
const std::string kBackupChooserTitle = "选择备份目录 / Choose backup folder";

// The settings file of a run whose library folder is `library` (and backup folder `backups`).
void writeSettings(const fs::path& state, const fs::path& library, const fs::path& backups = {}) {
  fs::create_directories(state);
  Json settings{{"libraryDir", library.string()}, {"language", "auto"}};
  if (!backups.empty()) settings["backupDir"] = backups.string();
  std::ofstream(state / "settings.json") << settings.dump();
}

Json storedSettings(const fs::path& state) {
  std::ifstream in(state / "settings.json");
  return Json::parse(in, nullptr, false);
}

// Shows a route of the page and waits until it is drawn there.
void showRoute(ProbedProgram& p, const std::string& hash) {
  auto shown = p.Ask({{"do", "eval"},
                      {"script", "const changed = new Promise(r => addEventListener('hashchange', r, {once: true}));"
                                 "location.hash = '" + hash + "'; await changed; return location.hash"}},
                     kLimit);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, hash);
}

// Presses the page's button for `action` as a user would and waits for the action to end; what
// the toast line then shows ("" when hidden), with the page's texts for `keys` to compare with.
int pressAction(ProbedProgram& p, const std::string& action, const std::vector<std::string>& keys) {
  Json names = keys;
  return p.Send({{"do", "eval"},
                 {"script", "const el = document.querySelector('[data-action=\"" + action + "\"]');"
                            "if (!el || el.disabled) return 'no enabled button';"
                            "await actions['" + action + "'](el);"
                            "const toast = document.getElementById('toast');"
                            "return {toast: toast.hidden ? '' : toast.textContent, texts: " + names.dump() +
                                ".map(k => t(k))};"}});
}

TEST_F(HostHooks, TheFolderChooserStartsBesideTheLibraryAndCancellingItGivesAnEmptyPath) {
  fs::path parent = scratch / "parent folder";
  fs::path library = parent / "library";
  fs::create_directories(library);
  fs::create_directories(parent / "other");
  writeSettings(state, library);
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");

  int choose = p->Send({{"do", "api"}, {"method", "POST"}, {"path", "library/choose"}, {"body", "{}"}});
  XID chooser = x11->WaitForWindow(kChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u) << err("harness");
  // While the chooser waits for the user, the page's other requests are answered.
  auto state = api(*p, "GET", "state");
  EXPECT_EQ(state["status"], 200);
  EXPECT_EQ(state["body"]["native"], true);
  waitDrawn(*p);
  auto shot = x11->Capture(0, artifact("window-chooser.png").string());
  EXPECT_TRUE(shot) << shot.error().Message();

  // Cancelled through the chooser's own keys.
  ASSERT_TRUE(x11->Type(chooser, "Escape"));
  auto cancelled = p->Answer(choose, kLimit);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(*cancelled, (Json{{"status", 200}, {"body", "{\"dir\":\"\"}\n"}}));
  EXPECT_NE(x11->WaitForWindow(kChooserTitle, kLimit, false), 0u);

  // It opens in the library folder's parent: choosing there without picking a folder gives the
  // parent. Nothing is stored by choosing.
  choose = p->Send({{"do", "api"}, {"method", "POST"}, {"path", "library/choose"}});
  chooser = x11->WaitForWindow(kChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(x11->Type(chooser, "s", {"Alt_L"}));  // the chooser's "_Select" button
  auto chosen = p->Answer(choose, kLimit);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(Json::parse((*chosen)["body"].get<std::string>()), (Json{{"dir", parent.string()}}));
  EXPECT_EQ(api(*p, "GET", "state")["body"]["library"]["dir"], library.string());

  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

// The page's folder buttons through the window's own chooser: a cancelled chooser stores
// nothing and says nothing; a chosen folder is stored and said to be.
TEST_F(HostHooks, FoldersChosenFromThePageThroughTheChooser) {
  fs::path backupParent = scratch / "backup parent";
  fs::path backups = backupParent / "backups";
  fs::path libraryParent = scratch / "library parent";
  fs::path library = libraryParent / "library";
  fs::create_directories(backups);
  fs::create_directories(library);
  writeSettings(state, library, backups);
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  showRoute(*p, "#/restore");

  int press = pressAction(*p, "choose-backup", {"saved"});
  XID chooser = x11->WaitForWindow(kBackupChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u) << err("harness");
  ASSERT_TRUE(x11->Type(chooser, "Escape"));
  auto cancelled = p->Answer(press, kLimit);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ((*cancelled)["toast"], "");
  EXPECT_EQ(storedSettings(state)["backupDir"], backups.string());
  EXPECT_EQ(api(*p, "GET", "state")["body"]["restore"]["backupDir"], backups.string());
  EXPECT_NE(x11->WaitForWindow(kBackupChooserTitle, kLimit, false), 0u);

  // Chosen: the chooser starts beside the current folder, in its parent, which "Select" takes.
  press = pressAction(*p, "choose-backup", {"saved"});
  chooser = x11->WaitForWindow(kBackupChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(x11->Type(chooser, "s", {"Alt_L"}));
  auto chosen = p->Answer(press, kLimit);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ((*chosen)["toast"], (*chosen)["texts"][0]);
  EXPECT_EQ(storedSettings(state)["backupDir"], backupParent.string());
  EXPECT_EQ(api(*p, "GET", "state")["body"]["restore"]["backupDir"], backupParent.string());

  // The library folder from the settings page: with no index yet it is switched to at once.
  showRoute(*p, "#/settings");
  press = pressAction(*p, "choose-dir", {"dir_changed"});
  chooser = x11->WaitForWindow(kChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(x11->Type(chooser, "s", {"Alt_L"}));
  auto library2 = p->Answer(press, kLimit);
  ASSERT_TRUE(library2) << library2.error().Message();
  EXPECT_EQ((*library2)["toast"], (*library2)["texts"][0]);
  EXPECT_EQ(storedSettings(state)["libraryDir"], libraryParent.string());
  EXPECT_EQ(api(*p, "GET", "state")["body"]["library"]["dir"], libraryParent.string());

  // On the welcome page a chosen folder is only shown, to be applied by the start button.
  showRoute(*p, "#/");
  press = p->Send({{"do", "eval"},
                   {"script", "await actions['choose-dir-welcome'](document.querySelector('[data-action=\"choose-dir-welcome\"]'));"
                              "return document.querySelector('.welcome .folder-row .path').textContent"}});
  chooser = x11->WaitForWindow(kChooserTitle, kLimit);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(x11->Type(chooser, "s", {"Alt_L"}));
  auto shown = p->Answer(press, kLimit);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, fs::path(scratch.path()).string());
  EXPECT_EQ(storedSettings(state)["libraryDir"], libraryParent.string());

  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

TEST_F(HostHooks, APlayPageOpensInTheDefaultBrowser) {
  fs::path opened = installBrowser();
  fs::path library = scratch / "library";
  fs::create_directories(library);
  std::ofstream(library / "index.json") << R"({"version":1,"vovud":[{"id":1234,"slug":"p1"}]})";
  writeSettings(state, library);
  auto p = startProbed({"-origin", "https://play.example"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  // A play page shows once the library's index is read.
  waitState(*p, [](const Json& s) { return s["library"]["hasIndex"] == true; });

  EXPECT_EQ(api(*p, "POST", "open-web", {{"slug", "p1"}})["body"], (Json{{"ok", true}}));
  EXPECT_EQ(waitOpened(opened), "https://play.example/vovud/1234/\n");

  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

}  // namespace
}  // namespace windowtest
