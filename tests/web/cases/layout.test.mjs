// The layout at its breakpoints: three grid columns on a wide window, two from 1180 px down, one
// with the sidebar above the grid from 860 px down; a broken picture keeps its place.
import fs from "node:fs";
import path from "node:path";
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

test("a picture that cannot be loaded leaves its grey 3:4 box in the card", async ({ page, program, useLibrary }) => {
  await program.api("settings", { language: "en" });
  const dir = await useLibrary();
  const cat = await program.api("catalog");
  // The newest play with a picture: on the grid's first page.
  const newest = (a, b) => (b.publishedAt || "").localeCompare(a.publishedAt || "") || b.id - a.id;
  const play = cat.vovud.filter((p) => !p.removed && (p.thumb || p.cover)).sort(newest)[0];
  fs.rmSync(path.join(dir, play.thumb || play.cover));
  page.expectConsoleError(/status of 404 .*\/media\//);
  await open(page);
  const card = page.locator(`#grid .card[data-slug="${play.slug}"]`);
  const img = card.locator(".thumb img");
  await expect(img).toHaveClass(/broken/);
  await expect(img).toHaveCSS("visibility", "hidden");
  const box = await card.locator(".thumb").boundingBox();
  expect(box.width).toBeGreaterThan(0);
  expect(Math.abs(box.height / box.width - 4 / 3)).toBeLessThan(0.02);
  expect(await card.locator(".thumb").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(36, 39, 44)");
});
