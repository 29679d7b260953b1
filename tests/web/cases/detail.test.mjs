// A play's detail: the gallery by buttons, thumbnails and arrow keys, the text tabs, Escape, and
// the install button in its three states.
import fs from "node:fs";
import path from "node:path";
import { test, expect, open } from "../lib/fixtures.mjs";

test.beforeEach(async ({ program }) => {
  await program.api("settings", { language: "en" });
});

test("the gallery, the text tabs, and Escape back to the library as it was", async ({ page, program, useLibrary }) => {
  await useLibrary();
  const cat = await program.api("catalog");
  await open(page, "#/?sort=downloads");
  // The most downloaded play whose firmware is in the library.
  const slugs = await page.locator("#grid .card").evaluateAll((cards) => cards.map((c) => c.dataset.slug));
  const slug = slugs.find((s) => cat.vovud.find((p) => p.slug === s).ready);
  const card = page.locator(`#grid .card[data-slug="${slug}"]`);
  const play = cat.vovud.find((p) => p.slug === slug);
  expect(play.gallery.length).toBe(3);
  await card.click();
  await expect(page).toHaveURL(new RegExp(`#/play/${slug}$`));
  const detail = page.locator(".modal.detail");
  await expect(detail.locator(".detail-title")).toHaveText(play.title.en);
  const main = detail.locator(".gallery-main > img");
  const shows = (i) => expect(main).toHaveAttribute("src", "/media/" + play.gallery[i].split("/").map(encodeURIComponent).join("/"));
  await shows(0);
  await expect(detail.locator(".counter")).toHaveText("1 / 3");
  // The picture really arrives from the library.
  await expect.poll(() => main.evaluate((img) => img.complete && img.naturalWidth > 0)).toBe(true);

  await detail.locator(".g-prev").click(); // wraps to the last
  await shows(2);
  await detail.locator(".g-next").click(); // and back to the first
  await shows(0);
  await detail.locator(".thumb-btn").nth(1).click();
  await shows(1);
  await expect(detail.locator(".thumb-btn").nth(1)).toHaveClass(/current/);
  await page.keyboard.press("ArrowRight");
  await shows(2);
  await page.keyboard.press("ArrowRight");
  await shows(0);
  await page.keyboard.press("ArrowLeft");
  await shows(2);

  await detail.locator('.detail-tabs [data-value="usage"]').click();
  await expect(detail.locator(".prose")).toHaveText(play.instructions.en);
  await detail.locator('.detail-tabs [data-value="intro"]').click();
  await expect(detail.locator(".prose p")).toHaveText(play.description.en.split("\n").join(""));
  await expect(detail.locator(".fw-line")).toContainText("SHA-256 " + play.firmware.sha256.slice(0, 16) + "…");

  // Escape closes it; the library keeps its sort.
  await page.keyboard.press("Escape");
  await expect(page.locator(".modal.detail")).toHaveCount(0);
  await expect(page).toHaveURL(/#\/\?sort=downloads$/);
  await expect(page.locator('.segmented [data-value="downloads"]')).toHaveClass(/active/);

  // The backdrop closes it too, but a click inside the dialog does not.
  await card.click();
  await detail.locator(".prose").click();
  await expect(detail).toBeVisible();
  await page.mouse.click(5, 400);
  await expect(page.locator(".modal.detail")).toHaveCount(0);

  // A route with a malformed escape or an unknown slug shows the library without a detail.
  await page.goto(page.programUrl + "/#/play/%E0%A4%A");
  await expect(page.locator("#grid .card").first()).toBeVisible();
  await expect(page.locator(".modal.detail")).toHaveCount(0);
  await page.goto(page.programUrl + "/#/play/no-such-play");
  await expect(page.locator("#grid .card").first()).toBeVisible();
  await expect(page.locator(".modal.detail")).toHaveCount(0);
});

test("install buttons: no firmware, not downloaded yet, ready", async ({ page, program, rig, work }) => {
  // A sync of its own in which two plays' firmware cannot be fetched.
  const cat0 = await (await fetch(rig.main.origin + "/api/vovud?limit=50&offset=0")).json().catch(() => null);
  expect(cat0).not.toBeNull();
  const withFirmware = cat0.vovud.filter((p) => p.firmware && p.firmware.url);
  for (const p of withFirmware.slice(0, 2)) await rig.siteScript(rig.main.id, { prefix: `/files/firmware/${p.id}/`, status: 404 });
  const dir = path.join(work, "lib");
  await program.api("library/set", { dir, mode: "switch" });
  await program.api("sync/start", {});
  await program.waitState((s) => !s.sync.running && s.sync.phase === "done", "the sync's end");
  const cat = await program.api("catalog");
  const notReady = cat.vovud.find((p) => p.downloadable && !p.ready);
  const none = cat.vovud.find((p) => !p.downloadable && !p.ready);
  const ready = cat.vovud.find((p) => p.ready);
  expect(notReady && none && ready).toBeTruthy();

  await open(page, "#/play/" + encodeURIComponent(none.slug));
  const big = page.locator(".modal.detail [data-install]");
  await expect(big).toBeDisabled();
  await expect(big).toHaveText("No firmware");
  await expect(page.locator(".modal.detail .hint")).toHaveText("This firmware has not been downloaded yet. Update the library first.");

  await page.goto(page.programUrl + "/#/play/" + encodeURIComponent(notReady.slug));
  await expect(big).toBeEnabled();
  await expect(big).toHaveText(/Install on device/);
  await expect(big).toHaveAttribute("title", "The firmware is not downloaded yet; it downloads first");
  await expect(big).not.toHaveClass(/green-soft/);

  await page.goto(page.programUrl + "/#/play/" + encodeURIComponent(ready.slug));
  await expect(big).toHaveClass(/green-soft/);
  await expect(big).not.toHaveAttribute("title", /./);
  await expect(page.locator(".modal.detail .hint")).toHaveText("Installing replaces the app currently on the device.");
  expect(fs.existsSync(path.join(dir, "vovud", ready.slug, "firmware.bin"))).toBe(true);
});

test("a play whose folder is not in the library says so when it is to be shown", async ({ page, program, useLibrary }) => {
  const dir = await useLibrary();
  const cat = await program.api("catalog");
  const play = cat.vovud.find((p) => p.ready);
  await open(page, `#/play/${play.slug}`);
  const detail = page.locator(".modal.detail");
  await expect(detail.locator(".detail-title")).toHaveText(play.title.en);
  // Something other than the play's folder stands at its name: the program shows nothing.
  const folder = path.join(dir, "vovud", play.slug);
  fs.renameSync(folder, folder + "-away");
  fs.writeFileSync(folder, "#!/bin/sh\n");
  page.expectConsoleError(/status of 400 .*\/api\/reveal\)$/);
  await detail.getByRole("button", { name: "Show folder" }).click();
  const toast = page.locator("#toast");
  await expect(toast).toHaveText("This app is no longer in the library. Close this and open the library again.");
  await expect(toast).toHaveClass(/error/);
});
