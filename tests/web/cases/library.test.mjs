// The library page: search (debounced, written to the route without history entries),
// categories, topic tabs and sort through the route, back and forward, the grid's next page.
import { test, expect, open } from "../lib/fixtures.mjs";

test.beforeEach(async ({ program, useLibrary }) => {
  await program.api("settings", { language: "en" });
  await useLibrary();
});

async function catalog(program) {
  return program.api("catalog");
}

// The slugs of the cards in the grid, in order.
function gridSlugs(page) {
  return page.locator("#grid .card").evaluateAll((cards) => cards.map((c) => c.dataset.slug));
}

test("search is debounced, written to the route in place, and filters on every term", async ({ page, program }) => {
  const cat = await catalog(program);
  await open(page);
  const historyBefore = await page.evaluate(() => history.length);
  const target = cat.vovud[5];
  const words = target.title.en.split(" ");
  // Two terms, in another case, from the title: every play that holds both.
  const q = `${words[0].toUpperCase()} ${words[1].toLowerCase()}`;
  const want = cat.vovud
    .filter((p) => !p.removed)
    .filter((p) =>
      [words[0], words[1]].every((w) =>
        [p.title.zh, p.title.en, p.description.zh, p.description.en, p.author.name, p.slug].join(" ").toLowerCase().includes(w.toLowerCase()),
      ),
    )
    .map((p) => p.slug);
  await page.locator("#search").pressSequentially(q, { delay: 20 });
  await expect(page).toHaveURL(new RegExp(`#/\\?q=${encodeURIComponent(q).replace(/%20/g, "\\+")}$`));
  await expect(page.locator("#grid .card")).toHaveCount(Math.min(want.length, 60));
  expect((await gridSlugs(page)).sort()).toEqual(want.slice(0, 60).sort());
  expect(await page.evaluate(() => history.length)).toBe(historyBefore);
  // The search field keeps its focus and text: the page was not redrawn under it.
  await expect(page.locator("#search")).toBeFocused();

  // A reload keeps the route: the search text comes back from it, with the result line.
  await page.reload();
  await expect(page.locator("#search")).toHaveValue(q);
  await expect(page.locator("#results")).toHaveText(`${want.length} apps`);
  await expect(page.locator(".featured")).toHaveCount(0);
});

test("categories, tabs and sort go through the route; back and forward restore them", async ({ page, program }) => {
  const cat = await catalog(program);
  await open(page);
  const category = cat.categories.find((c) => c.count > 0);
  await page.locator(`.side-item[data-value="${category.key}"]`).click();
  await expect(page).toHaveURL(new RegExp(`#/\\?cat=${category.key}$`));
  await expect(page.locator(`.side-item[data-value="${category.key}"]`)).toHaveClass(/active/);
  const inCategory = cat.vovud.filter((p) => p.category === category.key);
  await expect(page.locator("#results")).toHaveText(`${inCategory.length} apps`);
  for (const slug of await gridSlugs(page)) expect(inCategory.map((p) => p.slug)).toContain(slug);

  await page.locator('.segmented [data-value="hearts"]').click();
  await expect(page).toHaveURL(new RegExp(`#/\\?cat=${category.key}&sort=hearts$`));
  const hearts = inCategory
    .filter((p) => !p.removed)
    .sort((a, b) => b.hearts - a.hearts || b.id - a.id)
    .map((p) => p.slug);
  expect(await gridSlugs(page)).toEqual(hearts.slice(0, 60));

  const tab = cat.topics.find((tp) => tp.key !== "must-play" && tp.ids.length);
  await page.locator(`.tab[data-value="${tab.key}"]`).click();
  await expect(page).toHaveURL(new RegExp(`#/\\?cat=${category.key}&tab=${tab.key}&sort=hearts$`));
  await expect(page.locator(`.tab[data-value="${tab.key}"]`)).toHaveClass(/active/);

  // Back twice: the tab goes, then the sort; forward brings the sort again.
  await page.goBack();
  await expect(page.locator(`.tab[data-value="all"]`)).toHaveClass(/active/);
  await expect(page.locator('.segmented [data-value="hearts"]')).toHaveClass(/active/);
  await page.goBack();
  await expect(page.locator('.segmented [data-value="newest"]')).toHaveClass(/active/);
  await page.goForward();
  await expect(page.locator('.segmented [data-value="hearts"]')).toHaveClass(/active/);
  expect(await gridSlugs(page)).toEqual(hearts.slice(0, 60));

  // A hash typed by hand sorts by downloads, newest order otherwise by publication time.
  await page.goto(page.programUrl + "/#/?sort=downloads");
  const downloads = cat.vovud
    .filter((p) => !p.removed)
    .sort((a, b) => b.downloads - a.downloads || b.id - a.id)
    .map((p) => p.slug);
  await expect.poll(() => gridSlugs(page)).toEqual(downloads.slice(0, 60));
});

test("the grid shows 60 plays, and the next 60 when its end comes near", async ({ page, program }) => {
  const cat = await catalog(program);
  const listed = cat.vovud.filter((p) => !p.removed).length;
  expect(listed).toBeGreaterThan(120);
  await open(page);
  await expect(page.locator("#grid .card")).toHaveCount(60);
  await expect(page.locator("#sentinel")).toHaveCount(1);
  await page.locator("#sentinel").scrollIntoViewIfNeeded();
  await expect(page.locator("#grid .card")).toHaveCount(120);
  await page.locator("#sentinel").scrollIntoViewIfNeeded();
  await expect(page.locator("#grid .card")).toHaveCount(listed);
  await expect(page.locator("#sentinel")).toHaveCount(0);
  // Newest first: the order the catalog's publication times give.
  const newest = cat.vovud
    .filter((p) => !p.removed)
    .sort((a, b) => (a.publishedAt < b.publishedAt ? 1 : a.publishedAt > b.publishedAt ? -1 : b.id - a.id))
    .map((p) => p.slug);
  expect(await gridSlugs(page)).toEqual(newest);
  // A search change goes back to the first 60.
  await page.locator("#search").fill("a");
  await expect(page.locator("#grid .card")).toHaveCount(60);
});
