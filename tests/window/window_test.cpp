// The program's window on a virtual display: its settings as a window manager sees them, the
// page in its web view, and ending the run by closing it.
#include <regex>
#include <thread>

#include "window_rig.h"

namespace windowtest {
namespace {

using Window = WindowRig;

TEST_F(Window, TheProgramOpensItsWindowAndClosingItEndsTheRun) {
  auto p = start(OVELIO_PATH, {});
  ASSERT_TRUE(p);
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u) << err("program");
  EXPECT_EQ(x11->WindowSize(w), (Size{1280, 860}));
  EXPECT_EQ(x11->MinimumSize(w), (Size{980, 680}));
  auto icons = x11->IconSizes(w);
  EXPECT_FALSE(icons.empty());
  for (const auto& icon : icons) EXPECT_EQ(icon.width, icon.height);
  EXPECT_FALSE(lockFree());

  // A second start on the same state folder opens no window: it says why and ends.
  auto second = start(OVELIO_PATH, {}, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(kLimit), 1);
  EXPECT_NE(err("second").find("Ovelio 玩法社区已在运行，请切换回已有窗口"), std::string::npos) << err("second");

  ASSERT_TRUE(x11->Close(w));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("program");
  EXPECT_TRUE(lockFree());
}

TEST_F(Window, ThePageLoadsWithItsPlaceholdersFilledAndItsFirstStatePollIsAnswered) {
  auto p = startProbed();
  ASSERT_TRUE(p);
  // The page's first state poll, as the program answered it.
  auto poll = p->Event("state", kLimit);
  ASSERT_TRUE(poll) << poll.error().Message() << err("harness");
  std::string token = (*poll)["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  const Json& state = (*poll)["body"];
  EXPECT_EQ(state["native"], true);
  EXPECT_EQ(state["version"], "0.4.1");

  // The page as the web view holds it: every placeholder filled, the token it sent among them,
  // and "native" true.
  auto html = p->Ask({{"do", "eval"}, {"script", "return document.documentElement.outerHTML"}}, kLimit);
  ASSERT_TRUE(html) << html.error().Message();
  std::string page = *html;
  for (const char* placeholder : {"__TOKEN__", "__NATIVE__", "__VERSION__"}) {
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_NE(page.find(token), std::string::npos);
  EXPECT_NE(page.find("0.4.1"), std::string::npos);
  auto metas = p->Ask({{"do", "eval"}, {"script", "return [...document.querySelectorAll('meta')].map(m => m.content)"}},
                      kLimit);
  ASSERT_TRUE(metas) << metas.error().Message();
  EXPECT_NE(std::find(metas->begin(), metas->end(), Json("true")), metas->end()) << metas->dump();

  // The window as a person sees it, once the page has drawn the state it got.
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);
  waitDrawn(*p);
  auto shot = x11->Capture(w, artifact("window.png").string());
  EXPECT_TRUE(shot) << shot.error().Message();

  // Dragged smaller, the window stops at its minimum size.
  auto size = p->Ask({{"do", "resize"}, {"width", 500}, {"height", 400}}, kLimit);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, (Json{{"width", 980}, {"height", 680}}));
  EXPECT_EQ(x11->WindowSize(w), (Size{980, 680}));

  ASSERT_TRUE(x11->Close(w));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
  EXPECT_TRUE(lockFree());
}

// Waits until the window's corner is where `want` says, nudging the pointer toward `to` (inside
// the window as the press found it) so the move sees motion; whether it got there.
bool moveUntil(windowpeer::XClient& x, XID w, windowpeer::Point to, windowpeer::Point want) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; i++) {
    if (x.Position(w) == want) return true;
    EXPECT_TRUE(x.MoveTo(w, to.x + (i % 2), to.y));
    EXPECT_TRUE(x.MoveTo(w, to.x, to.y));
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The page's top bar moves the window as a title bar would; a press there that does not move
// stays a click, and the bar's links and buttons never move the window.
TEST_F(Window, TheTopBarMovesTheWindowAndItsLinksStayClickable) {
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);
  waitDrawn(*p);
  auto spots = p->Ask({{"do", "eval"}, {"script", R"(
      const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
      const links = [...document.querySelectorAll('#topnav a')];
      const last = links[links.length - 1].getBoundingClientRect();
      const right = document.getElementById('topright').getBoundingClientRect();
      location.hash = '#/settings';
      return {empty: [Math.round((last.right + right.left) / 2), 34], brand: centre(document.querySelector('.brand')),
              toggle: centre(document.querySelector('.lang-toggle'))};)"}},
                      kLimit);
  ASSERT_TRUE(spots) << spots.error().Message();
  const windowpeer::Point empty{(*spots)["empty"][0], (*spots)["empty"][1]};
  const windowpeer::Point brand{(*spots)["brand"][0], (*spots)["brand"][1]};
  const windowpeer::Point toggle{(*spots)["toggle"][0], (*spots)["toggle"][1]};
  const auto start = x11->Position(w);
  ASSERT_TRUE(start);

  // A click on the brand, inside the drag region, is still the link home.
  ASSERT_TRUE(x11->Click(w, brand.x, brand.y));
  auto home = p->Ask({{"do", "eval"}, {"script", R"(
      while (location.hash !== '#/') await new Promise(r => addEventListener('hashchange', r, {once: true}));
      return location.hash;)"}},
                     kLimit);
  ASSERT_TRUE(home) << home.error().Message();

  // Pressed on the language button and dragged off it: no move (the drag below would end
  // elsewhere otherwise).
  ASSERT_TRUE(x11->Press(w, toggle.x, toggle.y));
  ASSERT_TRUE(x11->MoveTo(w, toggle.x - 40, toggle.y + 30));
  ASSERT_TRUE(x11->Release());

  // Dragged by the bar's empty space: the window follows the pointer.
  ASSERT_TRUE(x11->Press(w, empty.x, empty.y));
  ASSERT_TRUE(x11->MoveTo(w, empty.x + 10, empty.y + 10));
  const windowpeer::Point moved{start->x + 40, start->y + 30};
  EXPECT_TRUE(moveUntil(*x11, w, {empty.x + 40, empty.y + 30}, moved)) << "the window is at " << x11->Position(w)->x << ","
                                                                        << x11->Position(w)->y;
  ASSERT_TRUE(x11->Release());
  EXPECT_EQ(x11->Position(w), moved);

  ASSERT_TRUE(x11->Close(w));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

}  // namespace
}  // namespace windowtest
