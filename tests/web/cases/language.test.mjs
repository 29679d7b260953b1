// The language: the top-bar toggle stores the other language, the settings page stores any of
// three, a reload keeps both the language and the route.
import { test, expect, open } from "../lib/fixtures.mjs";

test("the toggle and the settings page store the language; a reload keeps it and the route", async ({ page, program, useLibrary }) => {
  await useLibrary();
  // "auto" with a browser that prefers English: the system language of a C locale is none.
  const st = await program.api("state");
  expect(st.language).toBe("auto");
  await open(page, "#/settings");
  const expectEnglish = st.systemLanguage === "zh" ? false : true;
  await expect(page.locator(".page-title")).toHaveText(expectEnglish ? "Settings" : "设置");

  // The toggle stores the other language, never "auto".
  await page.locator(".lang-toggle").click();
  await expect(page.locator(".page-title")).toHaveText(expectEnglish ? "设置" : "Settings");
  expect((await program.api("state")).language).toBe(expectEnglish ? "zh" : "en");
  await page.locator(".lang-toggle").click();
  await expect(page.locator(".page-title")).toHaveText(expectEnglish ? "Settings" : "设置");

  await page.locator('[data-action="set-lang"][data-value="zh"]').click();
  await expect(page.locator(".page-title")).toHaveText("设置");
  await expect(page.locator('[data-action="set-lang"][data-value="zh"]')).toHaveClass(/active/);
  await expect(page.locator(".lang-toggle")).toHaveText("EN");
  expect(await page.evaluate(() => [document.documentElement.lang, document.title])).toEqual(["zh-CN", "Ovelio 玩法社区"]);
  expect((await program.api("state")).language).toBe("zh");

  await page.reload();
  await expect(page.locator(".page-title")).toHaveText("设置");
  await expect(page.locator("#topnav a.active")).toHaveText("设置");

  // A library route with a play keeps its play, in Chinese, after a reload.
  const cat = await program.api("catalog");
  const play = cat.vovud[3];
  await page.goto(page.programUrl + `/#/play/${encodeURIComponent(play.slug)}`);
  await expect(page.locator(".detail-title")).toHaveText(play.title.zh);
  await page.reload();
  await expect(page.locator(".detail-title")).toHaveText(play.title.zh);
  await expect(page.locator('.detail-tabs [data-value="intro"]')).toHaveText("介绍");

  await page.locator('[data-action="close-detail"]').click();
  await page.goto(page.programUrl + "/#/settings");
  await page.locator('[data-action="set-lang"][data-value="en"]').click();
  await expect(page.locator(".page-title")).toHaveText("Settings");
  expect(await page.evaluate(() => [document.documentElement.lang, document.title])).toEqual(["en", "Ovelio App Library"]);
});

test("the shared functions format as the interface promises", async ({ page, program }) => {
  await open(page);
  const r = await page.evaluate(() => {
    const out = {};
    LANG = "zh";
    out.bytes = [fmtBytes(0), fmtBytes(undefined), fmtBytes(1536), fmtBytes(1048576), fmtBytes(5000000)];
    out.numZh = [fmtNum(9999), fmtNum(10000), fmtNum(12345), fmtNum(undefined)];
    out.daysZh = t("updated_days", 3);
    LANG = "en";
    out.numEn = [fmtNum(10000), fmtNum(12345)];
    out.daysEn = t("updated_days", 3);
    out.pickEn = [pick({ zh: "只有中文", en: "" }), pick({ zh: "", en: "" }), pick(undefined)];
    out.missing = t("no_such_key");
    const soon = new Date(Date.now() + 61200).toISOString();
    out.countdown = [countdown("0001-01-01T00:00:00Z"), countdown(new Date(Date.now() - 5000).toISOString()), countdown(undefined), countdown(soon)];
    out.esc = esc(`<a href="x" onclick='y'>&</a>`);
    out.prose = prose("## Title\n【标题】\n- one\n• two\n1、first\n2) second\n**bold** and `code`\nplain\n\n1.5 apples");
    out.proseEmpty = prose("  ");
    out.errs = [errText("busy", "server says"), errText("other", "server says"), errText("weird_code", "server says"), errText(undefined, "")];
    out.updated = [
      updatedLabel({ updatedAt: "yesterday-ish" }),
      updatedLabel({ updatedAt: new Date().toISOString() }),
      updatedLabel({ updatedAt: new Date(Date.now() - 8 * 86400000).toISOString() }),
      updatedLabel({ updatedAt: new Date(Date.now() - 3 * 86400000 - 1000).toISOString() }),
    ];
    out.routes = [
      ["#/play/%E0%A4%A", parseRoute()],
    ];
    location.hash = "#/play/%E0%A4%A";
    out.badRoute = parseRoute();
    location.hash = "#/?cat=topic%3Amust-play&q=a+b&sort=hearts";
    out.query = Object.fromEntries(parseRoute().query);
    out.hash = libraryHash({ cat: "games", tab: "all", q: "neon snake", sort: "newest" });
    out.media = media("vovud/a b/cover#1.png");
    return out;
  });
  expect(r.bytes).toEqual(["0 B", "—", "2 KB", "1.0 MB", "4.8 MB"]);
  expect(r.numZh).toEqual(["9999", "1.0万", "1.2万", "0"]);
  expect(r.numEn).toEqual(["10k", "12k"]);
  expect([r.daysZh, r.daysEn]).toEqual(["3 天前更新", "Updated 3d ago"]);
  expect(r.pickEn).toEqual(["只有中文", "", ""]);
  expect(r.missing).toBe("no_such_key");
  expect(r.countdown).toEqual(["", "", "", "1:02"]);
  expect(r.esc).toBe("&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  expect(r.prose).toBe(
    "<h4>Title</h4><h4>标题</h4><ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>" +
      "<p><b>bold</b> and <code>code</code><br>plain</p><ol><li>5 apples</li></ol>",
  );
  expect(r.proseEmpty).toContain("Nothing here yet.");
  expect(r.errs).toEqual(["Another task is running. Try again later.", "Something went wrong.", "server says", "Something went wrong."]);
  expect(r.updated).toEqual(["", "Updated today", "", "Updated 3d ago"]);
  expect(r.badRoute.name).toBe("library");
  expect(r.badRoute.play).toBe("");
  expect(r.query).toEqual({ cat: "topic:must-play", q: "a b", sort: "hearts" });
  expect(r.hash).toBe("#/?cat=games&q=neon+snake");
  expect(r.media).toBe("/media/vovud/a%20b/cover%231.png");
});
