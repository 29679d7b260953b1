// What the window lends the desktop server: the folder chooser, shown on the main thread while
// the asking request waits, and the desktop's default browser.
#include <fstream>

#include "window_rig.h"

namespace windowtest {
namespace {

using HostHooks = WindowRig;

const std::string kChooserTitle = "选择玩法存储目录 / Choose library folder";

// The settings file of a run whose library folder is `library`.
void writeSettings(const fs::path& state, const fs::path& library) {
  fs::create_directories(state);
  std::ofstream(state / "settings.json") << Json{{"libraryDir", library.string()}, {"language", "auto"}}.dump();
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

TEST_F(HostHooks, APlayPageOpensInTheDefaultBrowser) {
  fs::path opened = installBrowser();
  fs::path library = scratch / "library";
  fs::create_directories(library);
  std::ofstream(library / "index.json") << R"({"version":1,"vovud":[{"id":1234,"slug":"p1"}]})";
  writeSettings(state, library);
  auto p = startProbed({"-origin", "https://play.example"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");

  EXPECT_EQ(api(*p, "POST", "open-web", {{"slug", "p1"}})["body"], (Json{{"ok", true}}));
  EXPECT_EQ(waitOpened(opened), "https://play.example/vovud/1234/\n");

  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

}  // namespace
}  // namespace windowtest
