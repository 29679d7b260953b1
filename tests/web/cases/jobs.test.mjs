// Jobs followed from the page: a sync from the pill and its dialog, sent to the background and
// reopened; a rate-limited firmware fetch with its countdown; a library move to the end.
import fs from "node:fs";
import path from "node:path";
import { test, expect, open, shots, syncWith, sitePlays } from "../lib/fixtures.mjs";

test("a sync followed from the pill and the dialog, sent to the background and reopened", async ({ page, program, rig, work }, testInfo) => {
  await program.api("settings", { language: "en" });
  // Firmware answers wait until the test lets them go: the sync stays in its firmware phase.
  await rig.siteScript(rig.main.id, { prefix: "/files/firmware/", hold: true });
  await open(page);
  await page.locator("#dir-input").fill(path.join(work, "lib"));
  await page.getByRole("button", { name: "Start download" }).click();
  await expect(page.locator("#sync-inline-body")).toBeVisible();

  // The catalog is in: the library shows while the firmware waits.
  await expect(page.locator(".banner.green")).toHaveText(/App info is ready to browse/, { timeout: 120000 });
  const pill = page.locator("#pill");
  await expect(pill).toHaveText(/Firmware \d+\/\d+/);
  await expect(pill).toHaveClass(/green/);
  await pill.click();
  const body = page.locator("#modal-body");
  await expect(page.locator("#modal-root .modal-head h3")).toHaveText("Library update");
  await expect(body.locator(".phase-line")).toHaveText("Downloading firmware");
  await expect(body.locator(".counters")).toBeVisible();
  await shots(page, testInfo, "sync-running");

  await body.getByRole("button", { name: "Run in background" }).click();
  await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
  await expect(pill).toBeVisible();
  await page.locator(".banner.green button").click(); // the banner reopens it too
  await expect(body.locator(".phase-line")).toHaveText("Downloading firmware");
  await body.getByRole("button", { name: "Run in background" }).click();
  await pill.click();
  await expect(body).toBeVisible();

  await rig.siteClear(rig.main.id);
  await expect(body.locator(".m-title")).toHaveText("Library updated", { timeout: 180000 });
  const st = await program.api("state");
  await expect(body.locator(".phase-line")).toHaveText(`${st.sync.added} new · ${st.sync.updated} updated`);
  await expect(pill).toHaveCount(0);
  await shots(page, testInfo, "sync-done");
  await body.getByRole("button", { name: "Done" }).click();
  await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
});

test("a rate-limited firmware fetch counts down, then fetches on retry", async ({ page, program, rig, work }, testInfo) => {
  const plays = await sitePlays(rig.main.origin);
  const play = plays.find((p) => p.firmware && p.firmware.url);
  const fw = `/files/firmware/${play.id}/`;
  await syncWith(program, rig, rig.main.id, path.join(work, "lib"), [{ prefix: fw, status: 404 }]);
  await program.api("settings", { language: "en" });
  await rig.siteScript(rig.main.id, { prefix: fw, status: 429, retryAfter: "4", times: 1 });

  await open(page, "#/play/" + encodeURIComponent(play.slug));
  await page.locator(".modal.detail [data-install]").click();
  const notice = page.locator("#modal-body .notice.red");
  await expect(notice).toHaveText(/The firmware server is busy\. Try again in 0:0\d\./, { timeout: 60000 });
  const first = await notice.textContent();
  await shots(page, testInfo, "install-rate-limited");
  // It counts down, then says the server is busy without a time.
  await expect(notice).not.toHaveText(first);
  await expect(notice).toHaveText("The firmware server is busy. Try again later.", { timeout: 60000 });
  await page.getByRole("button", { name: "Retry" }).click();
  await expect(page.locator("#modal-body .no-ports")).toBeVisible({ timeout: 120000 });
  expect((await program.api("ready")).slugs).toContain(play.slug);
});

test("a library move followed to the end", async ({ page, program, useLibrary, work }, testInfo) => {
  const old = await useLibrary();
  await program.api("settings", { language: "en" });
  const target = path.join(work, "moved");
  await open(page, "#/settings");
  await page.locator("#dir-input").fill(target);
  await page.getByRole("button", { name: "Change folder" }).click();
  const body = page.locator("#modal-body");
  await expect(body.locator(".m-title")).toHaveText("Move your apps to the new folder as well?");
  await expect(body.locator(".path")).toHaveText(target);
  await shots(page, testInfo, "move-ask");
  await body.getByRole("button", { name: "Move them" }).click();
  await expect(page.locator("#modal-root .modal-head h3")).toHaveText("Move the library");
  await expect(body.locator(".m-title")).toHaveText("Library updated", { timeout: 180000 }).catch(async () => {
    throw new Error(`move: ${JSON.stringify((await program.api("state")).sync)}`);
  });
  await body.getByRole("button", { name: "Done" }).click();
  const st = await program.api("state");
  expect(st.sync.kind).toBe("move");
  expect(st.library.dir).toBe(target);
  expect(st.library.hasIndex).toBe(true);
  expect(fs.existsSync(path.join(target, "index.json"))).toBe(true);
  await expect(page.locator("#dir-input")).toHaveValue(target);
});

test("a stopped sync offers to continue; a sync with failed downloads names them and offers to retry", async ({ page, program, rig, work }, testInfo) => {
  const plays = await sitePlays(rig.main.origin);
  const broken = plays.find((p) => p.firmware && p.firmware.url);
  await program.api("settings", { language: "en" });
  await rig.siteScript(rig.main.id, { prefix: "/files/firmware/", hold: true });
  await open(page);
  await page.locator("#dir-input").fill(path.join(work, "lib"));
  await page.getByRole("button", { name: "Start download" }).click();
  await expect(page.locator(".banner.green")).toBeVisible({ timeout: 120000 });
  await page.locator("#pill").click();
  const body = page.locator("#modal-body");
  await body.getByRole("button", { name: "Stop" }).click();
  await expect(body.locator(".m-title")).toHaveText("Update stopped", { timeout: 120000 });
  await expect(body.getByRole("button", { name: "Continue update" })).toBeVisible();
  await expect(body.getByRole("button", { name: "Run in background" })).toHaveCount(0);
  await shots(page, testInfo, "sync-cancelled");
  await body.getByRole("button", { name: "Close" }).click();
  await expect(page.locator(".banner")).toHaveText(/The last update did not finish/);
  await expect(page.locator("#pill")).toHaveCount(0);

  // Continued from the banner, with one play's firmware missing on the site.
  await rig.siteClear(rig.main.id);
  await rig.siteScript(rig.main.id, { prefix: `/files/firmware/${broken.id}/`, status: 404 });
  await page.locator(".banner").getByRole("button", { name: "Continue update" }).click();
  await expect(page.locator("#modal-root .modal-head h3")).toHaveText("Library update");
  await expect(body.locator(".m-title")).toHaveText("Library updated", { timeout: 180000 });
  const st = await program.api("state");
  expect(st.sync.failed).toBeGreaterThan(0);
  const failure = st.sync.failures.find((f) => f.slug === broken.slug);
  expect(failure).toBeTruthy();
  const row = body.locator(".failures li", { hasText: failure.title.en || failure.title.zh || failure.slug });
  await expect(row).toHaveAttribute("title", failure.error);
  await expect(body.getByRole("button", { name: "Retry failed apps" })).toBeVisible();
  await shots(page, testInfo, "sync-failures");
  await body.getByRole("button", { name: "Close" }).click();
  await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
});
