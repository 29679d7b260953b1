// First start: no library, the welcome page, a folder typed in and applied through the library
// set route, a sync from the simulated site followed inline until the library shows; and a
// folder that already holds a library, chosen there while its index is still being read.
import path from "node:path";
import fs from "node:fs";
import { test, expect, open, shot } from "../lib/fixtures.mjs";
import { holdIndexEnv } from "../lib/peers.mjs";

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

// A folder that already holds a library, chosen on the welcome page: its index is read on a
// thread of its own, and until that read ends the state cannot tell the library from an empty
// folder. The read is held (tools/hold_index) while the page acts on the click; the page must
// wait it out rather than start a first sync of the library, then show the library.
test.describe("start download on a folder that holds a library", () => {
  const holdName = "hold-index";
  test.use({ programEnv: async ({ work }, use) => use(holdIndexEnv(path.join(work, holdName))) });

  test("while its index is read nothing syncs; then the library shows", async ({ page, program, work, syncedLibrary }, testInfo) => {
    const hold = path.join(work, holdName);
    const held = `${hold}.held`;
    const noSync = (st) => {
      expect(st.sync.kind, "a job the program started").toBe("");
      expect(st.sync.phase).toBe("idle");
      expect(st.sync.running).toBe(false);
    };
    const asked = [];
    page.on("request", (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
    const stateReads = () => asked.filter((a) => a === "GET /api/state").length;

    await program.api("settings", { language: "en" });
    await open(page);
    await expect(page.locator(".welcome h1")).toHaveText("Welcome to the Ovelio App Library");
    const dir = path.join(work, "existing library");
    fs.cpSync(syncedLibrary, dir, { recursive: true });

    fs.writeFileSync(hold, "");
    try {
      await page.locator("#dir-input").fill(dir);
      await page.getByRole("button", { name: "Start download" }).click();
      await expect.poll(() => fs.existsSync(held), { message: "the program's read of the index, held" }).toBe(true);

      // The page has read the state twice since the read was held: it has acted on the click.
      const readsAtHold = stateReads();
      await expect.poll(stateReads, { message: "the page's reads of the state while the index is read" }).toBeGreaterThanOrEqual(readsAtHold + 2);
      const st = await program.api("state");
      expect(st.library.dir).toBe(dir);
      expect(st.library.loading).toBe(true);
      expect(st.library.hasIndex).toBe(false);
      noSync(st);
      expect(asked).not.toContain("POST /api/sync/start");
      await expect(page.locator(".welcome h1")).toBeVisible();
      await expect(page.locator("#sync-inline-body")).toHaveCount(0);
      await shot(page, testInfo, "welcome-index-held-en-1280");
    } finally {
      fs.rmSync(hold, { force: true });
    }

    await expect(page.locator(".library .card").first()).toBeVisible();
    const st = await program.api("state");
    expect(st.library.dir).toBe(dir);
    expect(st.library.hasIndex).toBe(true);
    expect(st.library.loading).toBeUndefined();
    await expect(page.locator(".hero small b")).toHaveText(String(st.library.vovud));
    await expect(page.locator(".welcome")).toHaveCount(0);
    noSync(st);
    expect(asked).not.toContain("POST /api/sync/start");
    await shot(page, testInfo, "library-after-held-read-en-1280");
  });
});
