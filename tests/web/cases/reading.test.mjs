// The library's index while the program reads it (the read held by a preloaded shim,
// tools/hold_index): the page draws at once and says the library is being read, the device tools
// and a job's progress go on drawing, the welcome page's button is busy, the folder being read is
// not read again when chosen again, and a library read again stays on screen while a play's page
// and an install wait for the read instead of failing.
import fs from "node:fs";
import path from "node:path";
import { test, expect, open, shots } from "../lib/fixtures.mjs";
import { holdIndexEnv } from "../lib/peers.mjs";

const holdName = "hold-index";
const READING = { zh: "正在读取玩法库…", en: "Reading the library…" };

// The hold and what the shim says of it.
function holdAt(work) {
  const file = path.join(work, holdName);
  return {
    start: () => fs.writeFileSync(file, ""),
    release: () => fs.rmSync(file, { force: true }),
    held: () => fs.existsSync(`${file}.held`),
    // The program's reads of an index so far, held or not.
    reads: () => (fs.existsSync(`${file}.reads`) ? fs.readFileSync(`${file}.reads`, "utf8").split("\n").filter(Boolean).length : 0),
  };
}

test.use({ programEnv: async ({ work }, use) => use(holdIndexEnv(path.join(work, holdName))) });

test("a library being read: the page draws at once and says so; the device tools and a job's progress draw meanwhile", async ({ page, program, work, syncedLibrary }, testInfo) => {
  const hold = holdAt(work);
  const dir = path.join(work, "library");
  fs.cpSync(syncedLibrary, dir, { recursive: true });
  await program.api("backup/set", { dir: path.join(work, "backups") });
  hold.start();
  try {
    await program.api("library/set", { dir, mode: "switch" });
    await expect.poll(hold.held, { message: "the program's read of the index, held" }).toBe(true);

    await open(page);
    const reading = page.locator("#reading");
    await expect(reading).toBeVisible();
    await expect(reading.locator(".spinner")).toBeVisible();
    await shots(page, testInfo, "reading", {
      check: async (lang) => {
        await expect(reading).toHaveText(READING[lang]);
        await expect(page.locator(".welcome")).toHaveCount(0);
      },
    });

    // The device tools draw, and so does a job's progress: a backup waiting for its device.
    await page.getByRole("link", { name: "Device tools" }).click();
    await expect(page.locator("#restore-main")).toContainText("Ready");
    await page.getByRole("button", { name: "Start backup" }).click();
    await expect(page.locator("#backup-main .m-title")).toHaveText("Waiting for the device", { timeout: 60000 });
    const waited = page.locator("#backup-main .waited");
    await expect(waited).toHaveText(/Waited \d+ s/);
    const before = await waited.textContent();
    await expect(waited).not.toHaveText(before);
    await page.locator('#backup-main [data-action="restore-cancel"]').click();
    await expect(page.locator("#backup-main .m-sub")).toHaveText("Stopped", { timeout: 60000 });
    expect(hold.held(), "the read, still held").toBe(true);
    await page.getByRole("link", { name: "Library" }).click();
    await expect(reading).toHaveText(READING.en);
  } finally {
    hold.release();
  }
  await expect(page.locator(".library .card").first()).toBeVisible();
  await expect(page.locator("#reading")).toHaveCount(0);
});

test("start download on a folder being read: the button is busy; choosing the folder again does not read it again", async ({ page, program, work, syncedLibrary }, testInfo) => {
  const hold = holdAt(work);
  const asked = [];
  page.on("request", (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await program.api("settings", { language: "en" });
  await open(page);
  await expect(page.locator(".welcome h1")).toHaveText("Welcome to the Ovelio App Library");
  const dir = path.join(work, "existing library");
  fs.cpSync(syncedLibrary, dir, { recursive: true });
  expect(hold.reads()).toBe(0);

  hold.start();
  try {
    await page.locator("#dir-input").fill(dir);
    await page.getByRole("button", { name: "Start download" }).click();
    await expect.poll(hold.held, { message: "the program's read of the index, held" }).toBe(true);
    const button = page.locator('[data-action="welcome-start"]');
    await expect(button).toHaveText(READING.en);
    await expect(button).toBeDisabled();
    await expect(button).toHaveAttribute("aria-busy", "true");
    await expect(button.locator(".spinner")).toBeVisible();
    await shots(page, testInfo, "welcome-reading", {
      check: async (lang) => {
        await expect(button).toHaveText(READING[lang]);
        await expect(button).toBeDisabled();
        await expect(page.locator(".welcome h1")).toBeVisible();
      },
    });

    // The folder being read, chosen again: its read is not begun again.
    await program.api("library/set", { dir, mode: "switch" });
    const st = await program.api("state");
    expect(st.library.dir).toBe(dir);
    expect(st.library.loading).toBe(true);
    expect(hold.reads()).toBe(1);
  } finally {
    hold.release();
  }
  await expect(page.locator(".library .card").first()).toBeVisible();
  expect(hold.reads(), "the index read once").toBe(1);
  expect(asked).not.toContain("POST /api/sync/start");
  const st = await program.api("state");
  expect(st.sync.kind).toBe("");
  expect(st.library.loading).toBeUndefined();
});

test("a library read again stays on screen; a play's page and an install wait for the read instead of failing", async ({ page, program, work, gadgets, useLibrary }) => {
  const hold = holdAt(work);
  const dir = await useLibrary();
  await program.api("settings", { language: "en" });
  await program.api("backup/set", { dir: path.join(work, "backups") });
  const gadget = await gadgets.make();
  await gadget.plug("ovelio-a");
  const play = (await program.api("catalog")).vovud.find((p) => p.ready && !p.removed);
  const refused = [];
  page.on("response", (r) => {
    if (r.status() === 503) refused.push(new URL(r.url()).pathname);
  });
  // The server answers these while the index is read; the page asks again.
  page.expectConsoleError(/status of 503 .*\(.*\/api\/(flash\/start|open-web)\)$/);

  await open(page, "#/play/" + encodeURIComponent(play.slug));
  await expect(page.locator(".modal.detail")).toBeVisible();
  await page.evaluate(() => {
    window.__toasts = [];
    const shown = toast;
    toast = (message, error) => {
      window.__toasts.push({ message, error: !!error });
      shown(message, error);
    };
  });

  const body = page.locator("#modal-body");
  hold.start();
  try {
    // Opened again by the user: the same index is read anew.
    await program.api("library/set", { dir, mode: "switch" });
    await expect.poll(hold.held, { message: "the program's read of the index, held" }).toBe(true);
    await page.waitForFunction(() => S.server.library.loading === true);
    // What shows is that library: it stays.
    await expect(page.locator("#grid .card").first()).toBeAttached();
    await expect(page.locator("#reading")).toHaveCount(0);

    await page.locator('.modal.detail [data-action="open-web"]').click();
    await page.locator(".modal.detail [data-install]").click();
    await expect(body.locator("label.port input")).toBeChecked({ timeout: 60000 });
    await body.getByRole("button", { name: "Start install" }).click();
    await expect(body.locator('[data-action="start-flash"]')).toBeDisabled();
    await expect.poll(() => refused.filter((p) => p === "/api/flash/start").length).toBeGreaterThan(1);
    await expect.poll(() => refused.filter((p) => p === "/api/open-web").length).toBeGreaterThan(1);
    expect(program.log()).not.toContain(`/vovud/${play.id}/`);
    expect((await program.api("state")).flash.stage).toBe("idle");
  } finally {
    hold.release();
  }
  // Once read, both go through, and nothing was shown as an error.
  await expect.poll(() => program.log()).toContain(`/vovud/${play.id}/`);
  await expect(body).toContainText("Installed", { timeout: 180000 });
  expect(await page.evaluate(() => window.__toasts.filter((t) => t.error))).toEqual([]);
});
