// The layout at its breakpoints: three grid columns on a wide window, two from 1180 px down, one
// with the sidebar above the grid from 860 px down.
import { test, expect, open } from "../lib/fixtures.mjs";

const columns = (page) => page.locator("#grid").evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(" ").length);

test("grid columns and the sidebar follow the window's width", async ({ page, program, useLibrary }) => {
  await program.api("settings", { language: "zh" });
  await useLibrary();
  for (const [width, cols, stacked] of [
    [1280, 3, false],
    [1000, 2, false],
    [980, 2, false],
    [800, 1, true],
  ]) {
    await page.setViewportSize({ width, height: 680 });
    await open(page);
    await expect.poll(() => columns(page), `${width} px`).toBe(cols);
    const side = await page.locator(".sidebar").boundingBox();
    const grid = await page.locator("#grid").boundingBox();
    // Side by side, the sidebar ends left of the grid; stacked, it stands above it.
    expect(side.x + side.width <= grid.x, `${width} px: sidebar beside the grid`).toBe(!stacked);
    if (stacked) expect(side.y + side.height <= grid.y, `${width} px: sidebar above the grid`).toBe(true);
    // Nothing sticks out sideways.
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
  }
});
