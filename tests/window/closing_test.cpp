// Ending the run from the window: never while a device job writes to a gadget, at once during a
// sync, which is then asked to stop.
#include "community/site.h"
#include "window_rig.h"

namespace windowtest {
namespace {

using Closing = WindowRig;

const std::string kBusyTitle = "正在操作设备 / Device busy";

TEST_F(Closing, DuringADeviceJobTheWindowStaysOpenWithTheBusyDialogAndQuittingIsRefused) {
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);

  // A full-flash backup waits for a gadget to appear: a device job that stays active until it
  // is cancelled.
  fs::path backups = scratch / "backups";
  EXPECT_EQ(api(*p, "POST", "backup/set", {{"dir", backups.string()}})["body"], (Json{{"ok", true}}));
  EXPECT_EQ(api(*p, "POST", "firmware-backup/start")["body"], (Json{{"ok", true}}));
  EXPECT_EQ(api(*p, "GET", "state")["body"]["flash"]["active"], true);

  ASSERT_TRUE(x11->Close(w));
  XID dialog = x11->WaitForWindow(kBusyTitle, kLimit);
  ASSERT_NE(dialog, 0u) << err("harness");
  EXPECT_EQ(x11->FindWindow(kTitle), w);
  waitDrawn(*p);
  auto shot = x11->Capture(0, artifact("window-busy.png").string());
  EXPECT_TRUE(shot) << shot.error().Message();
  ASSERT_TRUE(x11->Type(dialog, "Return"));
  EXPECT_NE(x11->WaitForWindow(kBusyTitle, kLimit, false), 0u) << "the dialog stayed";

  // Ctrl+Q does nothing, and shows nothing. The window is sent the next close only once the
  // key has reached it, so the dialog coming back shows the key was handled before it.
  ASSERT_TRUE(x11->Type(w, "q", {"Control_L"}));
  ASSERT_TRUE(x11->Close(w));
  dialog = x11->WaitForWindow(kBusyTitle, kLimit);
  ASSERT_NE(dialog, 0u) << "the program quit on Ctrl+Q: " << err("harness");
  EXPECT_FALSE(p->Ended());
  ASSERT_TRUE(x11->Type(dialog, "Escape"));
  EXPECT_NE(x11->WaitForWindow(kBusyTitle, kLimit, false), 0u);
  EXPECT_EQ(api(*p, "GET", "state")["body"]["flash"]["active"], true);
  EXPECT_FALSE(lockFree());

  // Once the job has ended, closing the window ends the run.
  EXPECT_EQ(api(*p, "POST", "restore/cancel")["body"], (Json{{"ok", true}}));
  Json state = waitState(*p, [](const Json& s) { return s["flash"]["active"] == false; });
  EXPECT_EQ(state["flash"]["stage"], "cancelled");
  ASSERT_TRUE(x11->Close(w));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
  EXPECT_TRUE(lockFree());
}

TEST_F(Closing, CtrlQWithNoDeviceJobQuits) {
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(x11->Type(w, "q", {"Control_L"}));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
  EXPECT_TRUE(lockFree());
}

TEST_F(Closing, DuringASyncTheRunEndsAtOnceAndTheSyncIsAskedToStop) {
  // The site holds the sync's first listing request for as long as the test likes.
  auto site = community::Site::Start({});
  ASSERT_TRUE(site) << site.error().Message();
  (*site)->Script({.prefix = "/api/vovud", .hold = true});
  auto p = startProbed({"-origin", (*site)->Origin()});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);
  fs::path library = scratch / "library";
  EXPECT_EQ(api(*p, "POST", "library/set", {{"dir", library.string()}, {"mode", "switch"}})["body"],
            (Json{{"ok", true}}));
  EXPECT_EQ(api(*p, "POST", "sync/start")["body"], (Json{{"ok", true}}));
  ASSERT_TRUE((*site)->WaitHanging(1, kLimit));

  ASSERT_TRUE(x11->Close(w));
  // The shutdown asked the sync to stop: its held request was dropped and the job ended
  // cancelled, while the site never let the request go on.
  auto shutdown = p->Event("shutdown", kLimit);
  ASSERT_TRUE(shutdown) << shutdown.error().Message() << err("harness");
  EXPECT_EQ((*shutdown)["sync"], "cancelled");
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
  EXPECT_EQ((*site)->Hanging(), 1);
  EXPECT_TRUE(lockFree());
}

}  // namespace
}  // namespace windowtest
