// The settings page's update check against the simulated community site: nothing new, and a site
// with five apps more than when the library was synced.
import { test, expect, open, SITE } from "../lib/fixtures.mjs";

test("the update check finds the library up to date", async ({ page, program, useLibrary }) => {
  await useLibrary();
  await program.api("settings", { language: "en" });
  await open(page, "#/settings");
  await expect(page.locator("#update-line")).toHaveText("");
  await page.getByRole("button", { name: "Check for updates" }).click();
  await expect(page.locator("#update-line")).toHaveText("Everything is up to date.", { timeout: 120000 });
  await expect(page.locator("#pill")).toHaveCount(0);
});

test.describe("a site that changed since the sync", () => {
  test.use({
    origin: async ({ rig }, use) => {
      const site = await rig.site({ ...SITE, size: SITE.size + 5 });
      await use(site.origin);
    },
  });

  test("the update check says how many apps changed, and the pill and the banner offer the update", async ({ page, program, useLibrary }) => {
    await useLibrary();
    await program.api("settings", { language: "en" });
    await open(page, "#/settings");
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect(page.locator("#update-line")).toHaveText(/^\d+ new or updated apps are available\.$/, { timeout: 120000 });
    const st = await program.api("state");
    expect(st.update.available).toBe(true);
    await expect(page.locator("#update-line")).toHaveText(`${st.update.changes} new or updated apps are available.`);
    await expect(page.locator("#pill")).toHaveText("Updates available · Update now");
    await expect(page.locator("#pill")).toHaveClass(/amber/);
    await page.goto(page.programUrl + "/#/");
    await expect(page.locator(".banner")).toHaveText(new RegExp(`^${st.update.changes} new or updated apps are available\\.`));
  });
});
