// A catalog whose titles, descriptions and author names are markup and script: nothing runs,
// nothing is injected, the text shows as text; folder paths with markup in them likewise.
import path from "node:path";
import { test, expect, open, shot } from "../lib/fixtures.mjs";

test.use({
  origin: async ({ rig }, use) => {
    const site = await rig.site({ size: 12, hostileEvery: 2, gallery: 2, seed: 3 });
    await use(site.origin);
  },
});

test("markup and script in the catalog stay text", async ({ page, program, work }, testInfo) => {
  await program.api("settings", { language: "en" });
  await program.api("library/set", { dir: path.join(work, "lib"), mode: "switch" });
  await program.api("sync/start", {});
  await program.waitState((s) => !s.sync.running && s.sync.phase === "done", "the sync's end");
  const cat = await program.api("catalog");
  const hostile = cat.vovud.filter((p) => p.title.en.includes("<script>"));
  expect(hostile.length).toBeGreaterThan(0);

  await open(page);
  await expect(page.locator("#grid .card")).toHaveCount(cat.vovud.length);
  const first = hostile[0];
  const card = page.locator(`#grid .card[data-slug="${first.slug}"]`);
  await expect(card.locator(".card-title")).toHaveText(first.title.en);
  await expect(card.locator(".card-author b")).toHaveText(first.author.name);
  await expect(card.locator(".card-desc")).toHaveText(first.description.en);
  // An "updatedAt" that is no date shows nothing, never NaN.
  await expect(card.locator(".upd")).toHaveCount(0);
  await expect(page.locator("body")).not.toContainText("NaN");

  await page.locator("#search").fill("<script>");
  await expect(page.locator("#grid .card")).toHaveCount(hostile.length);
  await expect(page.locator("#search")).toHaveValue("<script>");
  await page.reload(); // the search text comes back from the route into the field as text
  await expect(page.locator("#search")).toHaveValue("<script>");

  await page.goto(page.programUrl + "/#/play/" + encodeURIComponent(first.slug));
  const detail = page.locator(".modal.detail");
  await expect(detail.locator(".detail-title")).toHaveText(first.title.en);
  await expect(detail.locator(".prose")).toContainText('<a href="javascript:window.pwned=6">click</a>');
  await expect(detail.locator(".prose b")).toHaveText("bold");
  await shot(page, testInfo, "hostile-detail");

  // Nothing ran and no element came from the catalog's text.
  expect(await page.evaluate(() => window.pwned)).toBeUndefined();
  const injected = await page.evaluate(
    () => document.querySelectorAll("#app script, #app iframe, #app svg [onload], #app [onerror], #app [onmouseover], #modal-root script, #modal-root iframe, #modal-root style, #modal-root a[href^='javascript']").length,
  );
  expect(injected).toBe(0);
});

test("folder paths that hold markup stay text where the pages show them", async ({ page, program, work }) => {
  const library = path.join(work, `lib "><img src=x onerror="window.pwned=1"> &amp; '`);
  const backups = path.join(work, `bak <b onmouseover="window.pwned=2">x</b> "'`);
  await program.api("settings", { language: "en" });
  await program.api("library/set", { dir: library, mode: "switch" });
  await program.api("backup/set", { dir: backups });

  await open(page);
  await expect(page.locator(".welcome #dir-input")).toHaveValue(library);
  await page.goto(page.programUrl + "/#/settings");
  await expect(page.locator("#dir-input")).toHaveValue(library);
  await page.goto(page.programUrl + "/#/restore");
  const folder = page.locator(".facts-list dd").first();
  await expect(folder).toHaveText(backups);
  await expect(folder).toHaveAttribute("title", backups);
  await expect(page.locator("#backup-input")).toHaveValue(backups);

  expect(await page.evaluate(() => window.pwned)).toBeUndefined();
  const injected = await page.evaluate(() => document.querySelectorAll("#app img:not([src='/logo.svg']), #app b[onmouseover], #app [onerror]").length);
  expect(injected).toBe(0);
});
