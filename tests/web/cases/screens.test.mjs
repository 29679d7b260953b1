// Screenshots of the welcome, library, detail and settings views in both languages at both
// window sizes, kept as artifacts to look at.
import { test, expect, open, shot } from "../lib/fixtures.mjs";

for (const [width, height] of [
  [1280, 860],
  [980, 680],
]) {
  for (const lang of ["zh", "en"]) {
    test(`views in ${lang} at ${width}x${height}`, async ({ page, program, useLibrary }, testInfo) => {
      await page.setViewportSize({ width, height });
      await program.api("settings", { language: lang });
      const tag = `${lang}-${width}`;
      await open(page);
      await expect(page.locator(".welcome")).toBeVisible();
      await shot(page, testInfo, `welcome-${tag}`);

      await useLibrary();
      await page.reload();
      await expect(page.locator("#grid .card").first()).toBeVisible();
      await page.waitForFunction(() => [...document.querySelectorAll(".feature-card img, #grid .card img")].slice(0, 12).every((i) => i.complete));
      await page.screenshot({ path: testInfo.outputPath(`library-${tag}-top.png`) });
      await shot(page, testInfo, `library-${tag}`);

      const cat = await program.api("catalog");
      const play = cat.vovud.find((p) => p.ready && p.author.avatar && p.gallery.length > 1);
      await page.goto(page.programUrl + "/#/play/" + encodeURIComponent(play.slug));
      await expect(page.locator(".modal.detail")).toBeVisible();
      await page.waitForFunction(() => [...document.querySelectorAll(".modal.detail img")].every((i) => i.complete));
      await page.screenshot({ path: testInfo.outputPath(`detail-${tag}.png`) });
      await testInfo.attach(`detail-${tag}`, { path: testInfo.outputPath(`detail-${tag}.png`), contentType: "image/png" });

      await page.goto(page.programUrl + "/#/settings");
      await expect(page.locator("#usage li")).toHaveCount(3);
      await shot(page, testInfo, `settings-${tag}`);
    });
  }
}
