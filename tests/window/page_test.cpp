// The page's requests inside the window: answered by the program's own handler with its
// headers, token check and content security policy, bodies both ways whole, and the view kept
// on the page's own origin.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "window_rig.h"

namespace windowtest {
namespace {

using Page = WindowRig;

// Runs `script` in the page and gives what it returned.
Json run(ProbedProgram& p, const std::string& script) {
  auto value = p.Ask({{"do", "eval"}, {"script", script}}, kLimit);
  EXPECT_TRUE(value) << value.error().Message();
  return value ? *value : Json();
}

// The window's requests never wait for the library's index: with its read held (a preloaded
// shim, tools/hold_index), the window opens and the page draws, and more requests at once than
// the window has request threads are answered, the catalog saying the library is still being
// read.
TEST_F(Page, NoRequestWaitsForTheIndexToBeRead) {
  fs::path library = scratch / "library";
  fs::create_directories(library);
  std::ofstream(library / "index.json") << R"({"version":1,"vovud":[{"id":7,"slug":"p1"}]})";
  fs::create_directories(state);
  std::ofstream(state / "settings.json") << Json{{"libraryDir", library.string()}, {"language", "en"}}.dump();
  const fs::path hold = scratch / "hold";
  std::ofstream(hold).flush();
  std::vector<std::string> env = {"LD_PRELOAD=" HOLD_INDEX_PRELOAD, "OVELIO_TEST_HOLD_INDEX=" + hold.string()};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime otherwise insists on being the first library loaded.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
#endif
  auto p = startProbed({}, env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  EXPECT_EQ(run(*p, R"(while (!document.getElementById('reading')) await new Promise(r => setTimeout(r, 20));
    return document.getElementById('reading').textContent;)"),
            "Reading the library…");

  Json answers = run(*p, R"(const token = document.querySelector('meta[name="vovud-token"]').content;
    const ask = (path) => fetch('/api/' + path, {headers: {'X-Vezed-Token': token}})
      .then(async (r) => ({status: r.status, body: await r.text()}));
    return await Promise.all([...Array(40)].map(() => ask('catalog')).concat([ask('state')]));)");
  ASSERT_EQ(answers.size(), 41u) << answers.dump();
  EXPECT_TRUE(fs::exists(hold.string() + ".held")) << "the read, held";
  for (size_t i = 0; i < 40; i++) {
    EXPECT_EQ(answers[i]["status"], 503);
    EXPECT_EQ(answers[i]["body"], "{\"code\":\"loading\",\"error\":\"the library is still being read\"}\n");
  }
  EXPECT_EQ(Json::parse(answers[40]["body"].get<std::string>())["library"]["loading"], true);

  fs::remove(hold);
  Json shown = waitState(*p, [](const Json& s) { return s["library"]["hasIndex"] == true; });
  EXPECT_EQ(shown["library"]["vovud"], 1);
  EXPECT_EQ(api(*p, "GET", "catalog")["status"], 200);
  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

TEST_F(Page, RequestsGetTheServersHeadersTokenCheckAndPolicy) {
  fs::path library = scratch / "library";
  fs::create_directories(library / "vovud/p1");
  std::string picture(300 * 1024, '\0');
  for (size_t i = 0; i < picture.size(); i++) picture[i] = static_cast<char>(i * 7);
  std::ofstream(library / "vovud/p1/cover.png", std::ios::binary) << picture;
  // One transparent pixel.
  std::ofstream(library / "vovud/p1/dot.gif", std::ios::binary)
      << std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                     "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                     43);
  fs::create_directories(state);
  std::ofstream(state / "settings.json") << Json{{"libraryDir", library.string()}, {"language", "auto"}}.dump();
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");

  // Without the token: refused, with the headers every answer carries.
  Json refused = run(*p, R"(const r = await fetch('/api/state');
    return {status: r.status, body: await r.text(), cache: r.headers.get('Cache-Control'),
            policy: r.headers.get('Content-Security-Policy'), sniff: r.headers.get('X-Content-Type-Options')};)");
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["body"], "Forbidden\n");
  EXPECT_EQ(refused["cache"], "no-store");
  EXPECT_EQ(refused["policy"],
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(refused["sniff"], "nosniff");

  // The policy holds in the view: a script written into the page does not run.
  EXPECT_EQ(run(*p, R"(const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.head.append(s);
    await new Promise(r => setTimeout(r, 0));
    return window.injected === undefined;)"),
            true);

  // A body past the API's limit is refused as the API refuses it; one within goes through whole.
  Json big = api(*p, "POST", "settings", {{"language", std::string(2 << 20, 'x')}});
  EXPECT_EQ(big["status"], 400);
  EXPECT_EQ(big["body"]["code"], "request");
  Json small = api(*p, "POST", "settings", {{"language", "en"}});
  EXPECT_EQ(small["body"], (Json{{"ok", true}}));
  EXPECT_EQ(api(*p, "GET", "state")["body"]["language"], "en");

  // A library picture, streamed by the handler, arrives whole; a range of it too.
  Json whole = run(*p, R"(const r = await fetch('/media/vovud/p1/cover.png');
    const b = new Uint8Array(await r.arrayBuffer());
    let sum = 0; for (const x of b) sum = (sum + x) % 65521;
    return {status: r.status, type: r.headers.get('Content-Type'), size: b.length, sum};)");
  int sum = 0;
  for (unsigned char c : picture) sum = (sum + c) % 65521;
  EXPECT_EQ(whole, (Json{{"status", 200}, {"type", "image/png"}, {"size", picture.size()}, {"sum", sum}}));
  Json part = run(*p, R"(const r = await fetch('/media/vovud/p1/cover.png', {headers: {Range: 'bytes=7-10'}});
    return {status: r.status, bytes: [...new Uint8Array(await r.arrayBuffer())]};)");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["bytes"], (Json{7 * 7 % 256, 8 * 7 % 256, 9 * 7 % 256, 10 * 7 % 256}));
  EXPECT_EQ(run(*p, "return (await fetch('/missing.js')).status"), 404);

  // A picture the page shows, as the page asks for it (an image element, not a fetch).
  EXPECT_EQ(run(*p, R"(const img = new Image();
    const loaded = await new Promise(r => { img.onload = () => r(true); img.onerror = () => r(false);
                                           img.src = '/media/vovud/p1/dot.gif'; });
    return {loaded, width: img.naturalWidth};)"),
            (Json{{"loaded", true}, {"width", 1}}));

  ASSERT_TRUE(x11->Close(x11->FindWindow(kTitle)));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

TEST_F(Page, TheViewStaysOnThePageAndAWebLinkTheUserFollowsOpensInTheBrowser) {
  fs::path opened = installBrowser();
  auto p = startProbed();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Event("state", kLimit)) << err("harness");
  XID w = x11->WaitForWindow(kTitle, kLimit);
  ASSERT_NE(w, 0u);

  // A script sending the view elsewhere is refused, and opens nothing.
  run(*p, "location.href = 'https://elsewhere.example/'; return true");
  // A link the user clicks, over the whole page.
  run(*p, R"(const a = document.createElement('a');
    a.href = 'https://play.example/vovud/7/';
    Object.assign(a.style, {position: 'fixed', left: '0', top: '0', width: '100%', height: '100%', zIndex: '99999'});
    document.body.append(a);
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;)");
  ASSERT_TRUE(x11->Click(w, 400, 300));

  EXPECT_EQ(waitOpened(opened), "https://play.example/vovud/7/\n");
  EXPECT_EQ(run(*p, "return location.href"), "ovelio://app/");

  ASSERT_TRUE(x11->Close(w));
  EXPECT_EQ(p->Wait(kLimit), 0) << err("harness");
}

}  // namespace
}  // namespace windowtest
