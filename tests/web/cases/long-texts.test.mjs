// Long catalog texts (a topic named with 3,000 characters and no break, titles of 3,000 and of
// 200,000 characters, descriptions with a line break) leave every control in reach: nothing is
// pushed out sideways or far down, every box keeps its width, titles and tab names end in an
// ellipsis with the whole text on hover, and a card's description shows two lines exactly.
// Ordinary texts that do not fit (a category name beside an update label, a play's long title
// beside a failure's reason) end in an ellipsis too, and what follows them stays in sight.
import path from "node:path";
import { test, expect, open, shots, syncWith } from "../lib/fixtures.mjs";

// Scrolled to as the user would (the page, or a box that scrolls up and down), the control lies
// inside the window and every box that clips it, nothing has moved sideways, and a click at its
// middle lands on it. Without `scroll` it must be there as the view stands.
async function expectReached(locator, what, { scroll = true } = {}) {
  const why = await locator.evaluate((el, scroll) => {
    if (scroll) el.scrollIntoView({ block: "center", inline: "nearest" });
    const name = (a) => a.className || a.tagName;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return "it has no size";
    if (window.scrollX !== 0) return "the page moved sideways";
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (a.scrollLeft !== 0) return `${name(a)} moved sideways`;
      if (getComputedStyle(a).overflowX === "visible") continue;
      const b = a.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1) return `${name(a)} cuts it off`;
    }
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1) return "it lies outside the window";
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !el.contains(hit)) return `${hit ? name(hit) : "nothing"} covers it`;
    return "";
  }, scroll);
  expect(why, what).toBe("");
}

// Boxes that scroll sideways, the page included; the featured row does so by design, with its
// arrows.
async function expectNothingSideways(page, what) {
  const boxes = await page.evaluate(() => {
    const out = [...document.querySelectorAll("body *")]
      .filter((el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1 && !el.classList.contains("rail"))
      .map((el) => el.className || el.tagName);
    if (document.documentElement.scrollWidth > innerWidth) out.push("the page");
    return out;
  });
  expect(boxes, what).toEqual([]);
}

// A text that runs past its box shows that it does: the box keeps it on one line, clips it and
// ends it with an ellipsis, which is drawn only in a block container (not in a flex box). With
// `overflows` the text must run past the box (the case is really there).
async function expectCutWithSign(locator, what, { overflows = false } = {}) {
  const why = await locator.evaluate((el, overflows) => {
    const s = getComputedStyle(el);
    const over = el.scrollWidth > el.clientWidth;
    if (overflows && !over) return "its text fits";
    if (!over) return "";
    if (!["block", "inline-block", "flow-root", "list-item"].includes(s.display)) return `its text is cut in a ${s.display} box, which draws no ellipsis`;
    if (s.textOverflow !== "ellipsis") return `it ends in ${s.textOverflow}`;
    if (s.overflowX === "visible") return "it spills out";
    if (!["nowrap", "pre"].includes(s.whiteSpace)) return `it wraps (${s.whiteSpace})`;
    return "";
  }, overflows);
  expect(why, what).toBe("");
}

// The height of a box in lines of its own text.
const lines = (locator) => locator.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
const width = (locator) => locator.evaluate((el) => el.getBoundingClientRect().width);
const text = (bilingual, lang) => (lang === "zh" ? bilingual.zh || bilingual.en : bilingual.en || bilingual.zh);

async function syncedLibrary(program, rig, site, work) {
  await syncWith(program, rig, site.id, path.join(work, "lib"));
  await program.api("settings", { language: "en" });
  return program.api("catalog");
}

// The play view of this play, in both languages at both sizes: its title in three lines at most
// with the whole title on hover, and the install box's buttons in sight as the view opens.
async function lookAtPlayView(page, testInfo, name, play) {
  const detail = page.locator(".modal.detail");
  await expect(detail).toBeVisible();
  await shots(page, testInfo, name, {
    check: async (lang, w) => {
      const at = `${lang} at ${w} px`;
      await expectNothingSideways(page, at);
      const title = detail.locator(".detail-title");
      await expect(title).toHaveAttribute("title", text(play.title, lang));
      expect(await lines(title), `${at}: the title`).toBeLessThanOrEqual(3.01);
      for (const control of await detail.locator(".install-row button").all()) {
        await expectReached(control, `${at}: ${await control.textContent()} without scrolling`, { scroll: false });
      }
    },
  });
  return detail;
}

// The install dialog as it stands, in both languages at both sizes: no wider than it is made,
// every control in reach, and the play's title (the element `title`) cut to `most` lines with
// the whole title on hover.
async function lookAtInstallDialog(page, testInfo, name, play, title, most) {
  const dialog = page.locator(".dialog-layer .modal");
  await shots(page, testInfo, name, {
    check: async (lang, w) => {
      const at = `${lang} at ${w} px`;
      await expectNothingSideways(page, at);
      expect(await width(dialog), `${at}: the dialog`).toBeLessThanOrEqual(560);
      for (const control of await dialog.locator("button, label.port").all()) {
        await expectReached(control, `${at}: ${await control.textContent()}`);
      }
      await expect(dialog.locator(title)).toHaveAttribute("title", text(play.title, lang));
      expect(await lines(dialog.locator(title)), `${at}: the title`).toBeLessThanOrEqual(most + 0.01);
    },
  });
}

test.describe("a topic name and titles of 3,000 characters", () => {
  test.use({
    origin: async ({ rig }, use) => {
      rig.long = await rig.site({ size: 8, gallery: 1, firmwarePercent: 100, firmwareSize: 64 * 1024, seed: 11, titleBytes: 3000, topicNameChars: 3000 });
      await use(rig.long.origin);
    },
  });

  test("the tabs after the long name, the cards and their install buttons stay in reach", async ({ page, program, rig, work }, testInfo) => {
    const cat = await syncedLibrary(program, rig, rig.long, work);
    const long = cat.topics.find((tp) => tp.key === "games");
    expect(long.name.en.length).toBe(3000);
    const after = cat.topics.find((tp) => tp.key === "starter");
    await open(page);
    await expect(page.locator("#grid .card")).toHaveCount(cat.vovud.length);

    await shots(page, testInfo, "long-library", {
      fullPage: true,
      check: async (lang, w) => {
        const at = `${lang} at ${w} px`;
        await expectNothingSideways(page, at);
        const nav = page.locator(".content > .tabs");
        expect(await width(nav), `${at}: the tab row spans the content`).toBeCloseTo(await width(page.locator(".content")), 0);
        const navWidth = await width(nav);
        for (const tab of await nav.locator(".tab").all()) {
          expect(await width(tab), `${at}: a tab`).toBeLessThanOrEqual(navWidth);
          await expectReached(tab, `${at}: the tab ${await tab.getAttribute("data-value")}`);
        }
        await expect(nav.locator('.tab[data-value="games"]')).toHaveAttribute("title", text(long.name, lang));
        await expect(nav.locator('.tab[data-value="games"] small')).toBeVisible();

        const sideEntry = page.locator('.side-item[data-value="topic:games"]');
        expect(await width(page.locator(".sidebar")), `${at}: the sidebar`).toBe(256);
        await expectReached(sideEntry, `${at}: the long topic's sidebar entry`);
        await expect(sideEntry.locator(".side-name")).toHaveAttribute("title", text(long.name, lang));

        const cards = page.locator("#grid .card");
        const cardWidth = await width(cards.first());
        for (const card of await cards.all()) {
          expect(await width(card), `${at}: every card as wide as its column`).toBeCloseTo(cardWidth, 0);
          expect(await lines(card.locator(".card-title")), `${at}: a card's title`).toBeLessThan(1.5);
          expect(await lines(card.locator(".card-desc")), `${at}: a card's description`).toBeCloseTo(2, 1);
          await expectReached(card.locator("[data-install]"), `${at}: a card's install button`);
        }
        const featured = page.locator(".feature-card");
        const featuredWidth = await width(featured.first());
        for (const card of await featured.all()) {
          expect(await width(card), `${at}: every featured card as wide`).toBeCloseTo(featuredWidth, 0);
          expect(await lines(card.locator(".feature-desc")), `${at}: a featured description`).toBeCloseTo(2, 1);
        }
        await expectReached(featured.first().locator("[data-install]"), `${at}: the first featured install button`);
        await page.evaluate(() => window.scrollTo(0, 0)); // for the picture of the whole page
      },
    });

    // The tab after the long one is chosen with a plain click.
    await page.locator(`.tab[data-value="${after.key}"]`).click();
    await expect(page.locator(`.tab[data-value="${after.key}"]`)).toHaveClass(/active/);
    await expect(page.locator("#grid .card")).toHaveCount(after.ids.length);
  });

  test("the play view and every step of the install dialog keep their controls in reach", async ({ page, program, rig, gadgets, work }, testInfo) => {
    const cat = await syncedLibrary(program, rig, rig.long, work);
    const play = cat.vovud.find((p) => p.ready);
    const gadget = await gadgets.make();
    await gadget.plug("ovelio-a");

    await open(page, "#/play/" + encodeURIComponent(play.slug));
    const detail = await lookAtPlayView(page, testInfo, "long-detail", play);

    await detail.locator("[data-install]").click();
    const body = page.locator("#modal-body");
    await expect(body.locator("label.port input")).toBeChecked();
    await lookAtInstallDialog(page, testInfo, "long-install-ports", play, ".play-name", 2);

    await body.getByRole("button", { name: "Start install" }).click();
    await expect(body.locator(".result.ok")).toBeVisible({ timeout: 120000 });
    await lookAtInstallDialog(page, testInfo, "long-install-done", play, ".result .name-clip", 1);
  });
});

test.describe("a title of 200,000 characters", () => {
  test.use({
    origin: async ({ rig }, use) => {
      rig.huge = await rig.site({ size: 2, gallery: 1, firmwarePercent: 100, firmwareSize: 64 * 1024, seed: 13, titleBytes: 200000 });
      await use(rig.huge.origin);
    },
  });

  test("the play view's install button and the install dialog stay in reach", async ({ page, program, rig, work }, testInfo) => {
    const cat = await syncedLibrary(program, rig, rig.huge, work);
    const play = cat.vovud.find((p) => p.ready);
    expect(play.title.en.length).toBe(200000);

    await open(page);
    for (const card of await page.locator("#grid .card").all()) {
      expect(await lines(card.locator(".card-desc")), "a card's description").toBeCloseTo(2, 1);
      await expectReached(card.locator("[data-install]"), "a card's install button");
    }
    await page.goto(page.programUrl + "/#/play/" + encodeURIComponent(play.slug));
    const detail = await lookAtPlayView(page, testInfo, "huge-detail", play);

    await detail.locator("[data-install]").click();
    await expect(page.locator("#modal-body .no-ports")).toBeVisible();
    await lookAtInstallDialog(page, testInfo, "huge-install", play, ".play-name", 2);
  });
});

test("a card's category name beside its update label ends in an ellipsis and shows whole on hover", async ({ page, program, useLibrary }, testInfo) => {
  await program.api("settings", { language: "en" });
  await useLibrary();
  const cat = await program.api("catalog");
  const games = cat.categories.find((c) => c.key === "games");
  expect(games.name.en).toBe("Games & Interaction");
  // The newest game with an update, seen on the day of its update: "Updated today" beside it.
  const newest = (a, b) => (b.publishedAt || "").localeCompare(a.publishedAt || "") || b.id - a.id;
  const play = cat.vovud.filter((p) => !p.removed && p.category === "games" && p.updatedAt).sort(newest)[0];
  await page.clock.setFixedTime(new Date(Date.parse(play.updatedAt) + 3600000));
  await open(page, "#/?cat=games");
  const card = page.locator(`#grid .card[data-slug="${play.slug}"]`);
  await expect(card.locator(".upd")).toHaveText("↻ Updated today");

  await shots(page, testInfo, "category-chip", {
    check: async (lang, w) => {
      const at = `${lang} at ${w} px`;
      await expectNothingSideways(page, at);
      await card.scrollIntoViewIfNeeded();
      const chip = card.locator(".card-top .chip");
      await expect(chip).toHaveText(text(games.name, lang));
      // The English name is longer than the room beside the label; the Chinese one fits.
      await expectCutWithSign(chip, `${at}: the category beside "${await card.locator(".upd").textContent()}"`, { overflows: lang === "en" });
      await expect(chip).toHaveAttribute("title", text(games.name, lang));
      await expectReached(card.locator(".upd"), `${at}: the update label`);
      for (const other of await page.locator("#grid .card .card-top .chip:not(.red)").all()) {
        await expect(other).toHaveAttribute("title", text(games.name, lang));
        await expectCutWithSign(other, `${at}: a card's category`);
      }
      await card.evaluate((el) => el.scrollIntoView({ block: "center" })); // for the picture
    },
  });
});

test.describe("plays with long titles", () => {
  test.use({
    origin: async ({ rig }, use) => {
      rig.titled = await rig.site({ size: 4, gallery: 1, firmwarePercent: 100, firmwareSize: 64 * 1024, seed: 17, longTitleEvery: 1 });
      await use(rig.titled.origin);
    },
  });

  test("a failed download's long title ends in an ellipsis and its reason stays in sight", async ({ page, program, rig, work }, testInfo) => {
    const missing = { prefix: "/files/firmware/", status: 404 };
    await syncWith(program, rig, rig.titled.id, path.join(work, "lib"), [missing]);
    await program.api("settings", { language: "en" });
    // The update continued from the page, with the firmware still missing on the site.
    await rig.siteScript(rig.titled.id, missing);
    await open(page);
    await page.locator(".banner").getByRole("button", { name: "Continue update" }).click();
    const body = page.locator("#modal-body");
    await expect(body.locator(".m-title")).toHaveText("Library updated", { timeout: 180000 });
    await rig.siteClear(rig.titled.id);
    const { sync } = await program.api("state");
    expect(sync.failures.length).toBeGreaterThan(0);
    const rows = body.locator(".failures li");
    await expect(rows).toHaveCount(sync.failures.length);

    await shots(page, testInfo, "failure-titles", {
      check: async (lang, w) => {
        const at = `${lang} at ${w} px`;
        await expectNothingSideways(page, at);
        for (const [i, failure] of sync.failures.entries()) {
          const row = rows.nth(i);
          const reason = row.locator("span");
          await expect(reason).toHaveText(failure.error);
          await expectReached(reason, `${at}: the reason of ${failure.slug}`);
          expect(await reason.evaluate((el) => el.scrollWidth - el.clientWidth), `${at}: the reason of ${failure.slug} runs past its box by`).toBeLessThanOrEqual(0);
          const title = row.locator("b");
          await expectCutWithSign(title, `${at}: the title of ${failure.slug}`, { overflows: true });
          await expect(title).toHaveAttribute("title", text(failure.title, lang));
        }
        await body.locator(".failures").evaluate((el) => el.scrollTo(0, 0)); // for the picture
      },
    });
  });
});
