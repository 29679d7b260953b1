// First start: no library, the welcome page, a folder typed in and applied through the library
// set route, a sync from the simulated site followed inline until the library shows.
import path from "node:path";
import fs from "node:fs";
import { test, expect, open, shot } from "../lib/fixtures.mjs";

test("first start: welcome, a folder, a sync until the library shows", async ({ page, program, work }, testInfo) => {
  await program.api("settings", { language: "en" });
  await open(page);
  await expect(page.locator(".welcome h1")).toHaveText("Welcome to the Ovelio App Library");
  const input = page.locator("#dir-input");
  // The default folder is offered.
  await expect(input).toHaveValue(/Ovelio/);
  await shot(page, testInfo, "welcome-en-1280");

  const dir = path.join(work, "my library");
  await input.fill(dir);
  await page.getByRole("button", { name: "Start download" }).click();

  // The inline card follows the sync, the pill too; then the library replaces it.
  await expect(page.locator("#sync-inline-body")).toBeVisible();
  await expect(page.locator("#pill")).toBeVisible();
  await expect(page.locator(".library .card").first()).toBeVisible({ timeout: 180000 });
  const st = await program.api("state");
  expect(st.library.dir).toBe(dir);
  expect(fs.existsSync(path.join(dir, "index.json"))).toBe(true);
  await expect(page.locator(".hero small b")).toHaveText(String(st.library.vovud));
  await expect(page.locator("#grid .card")).toHaveCount(60);
});
