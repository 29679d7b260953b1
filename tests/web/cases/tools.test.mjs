// The device tools page: a factory restore with full backup followed through its stages to the
// report, with the identity area untouched; a firmware backup and its files; stop where the
// page offers it, and no stop from "writing" on (a restore) or from the read on (a backup).
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { test, expect, open, shots, identityKeys, CARDID_START, CARDID_END } from "../lib/fixtures.mjs";
import { holdOpenEnv } from "../lib/peers.mjs";

// A restore or backup first opens its connection log, still preparing; while the hold file
// exists that opening waits, so the page can be seen to draw the job preparing.
const holdName = "hold-job";
test.use({ programEnv: async ({ work }, use) => use(holdOpenEnv(path.join(work, holdName), "last-connection.log")) });

// Records every label the restore panel shows, so the stages it went through can be read back.
async function recordTitles(page, panel) {
  await page.evaluate((id) => {
    window.__titles = [];
    const note = () => {
      const el = document.querySelector(`#${id} .m-title`);
      const text = el && el.textContent;
      if (text && window.__titles[window.__titles.length - 1] !== text) window.__titles.push(text);
    };
    new MutationObserver(note).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true });
    note();
  }, panel);
}

test("a factory restore with full backup, then a firmware backup", async ({ page, program, gadgets, work }, testInfo) => {
  const backups = path.join(work, "backups");
  await program.api("settings", { language: "en" });
  await program.api("backup/set", { dir: backups });
  const gadget = await gadgets.make();
  await gadget.write(CARDID_START, identityKeys());
  await gadget.plug("ovelio-a");

  await open(page, "#/restore");
  await expect(page.locator("#restore-main")).toContainText("Ready");
  await expect(page.locator("#restore-full")).toBeChecked();
  await shots(page, testInfo, "tools-idle", { fullPage: true });
  await page.getByRole("button", { name: "Restore factory firmware" }).click();
  await expect(page.locator("#restore-main .notice")).toHaveText("Make sure only one Ovelio is connected. Do not unplug it or close the app once it starts.");
  await shots(page, testInfo, "tools-confirm", { fullPage: true });

  const before = await gadget.read(0, 8 << 20);
  await gadget.clearLog();
  // Each later stage takes long enough for a poll to see it: the stub upload, the reads, the
  // writes and the digests answer late.
  await gadget.slowReplies(0x07, 500, 3);
  await gadget.slowReplies(0xd2, 1200, 3);
  await gadget.slowWrites(150, 20);
  await gadget.slowReplies(0x13, 600, 12);
  await recordTitles(page, "restore-main");
  const hold = path.join(work, holdName);
  fs.writeFileSync(hold, "");
  try {
    await page.getByRole("button", { name: "Yes, restore now" }).click();
    await expect.poll(() => fs.existsSync(`${hold}.held`), { message: "the restore, held while it prepares" }).toBe(true);
    await expect(page.locator("#restore-main .m-title")).toHaveText("Preparing");
  } finally {
    fs.rmSync(hold, { force: true });
  }
  await expect(page.locator("#restore-main")).toContainText("Writing the factory firmware", { timeout: 120000 });
  // Looked at once, as drawn for this stage: a retried look would pass once the job has ended.
  expect(await page.locator('#restore-main [data-action="restore-cancel"]').count()).toBe(0);
  await expect(page.locator("#backup-main .notice")).toHaveText("A factory restore is running. Wait for it to finish.");
  await expect(page.locator("#restore-full")).toBeDisabled();
  // The log stays open across the polls' redraws and keeps following its end.
  await page.locator("#restore-main details.log summary").click();
  const pre = page.locator("#restore-main details.log pre");
  await pre.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const lines = await page.locator("#restore-main details.log summary small").textContent();
  await expect(page.locator("#restore-main details.log summary small")).not.toHaveText(lines, { timeout: 60000 });
  await expect(page.locator("#restore-main details.log")).toHaveAttribute("open", "");
  expect(await pre.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(8);
  await shots(page, testInfo, "tools-restore-running", { fullPage: true });

  await expect(page.locator("#restore-main")).toContainText("Restore complete", { timeout: 180000 });
  // The screenshots above showed the writing stage in Chinese too; the English labels came in order.
  const titles = (await page.evaluate(() => window.__titles)).filter((x) => /^[\x20-\x7e]+$/.test(x));
  const order = ["Preparing", "Connecting", "Backing up", "Writing the factory firmware", "Verifying", "Restore complete"];
  expect(titles.filter((x) => order.includes(x)).filter((x, i, a) => a.indexOf(x) === i)).toEqual(order);
  const st = await program.api("state");
  expect(st.flash.kind).toBe("restore");
  expect(st.flash.cardid).toBe("keys");
  await expect(page.locator("#restore-main .device-info")).toContainText(st.flash.mac);
  await expect(page.locator('#restore-main [data-action="reveal-session"]')).toBeVisible();
  await page.locator("#restore-main details.log summary").click();
  await shots(page, testInfo, "tools-restore-done", { fullPage: true });

  // The identity area was never written; the job folder holds the flash as it was and a report.
  expect(await gadget.touched(CARDID_START, CARDID_END)).toBe(false);
  expect((await gadget.read(CARDID_START, CARDID_END - CARDID_START)).equals(identityKeys())).toBe(true);
  const session = st.flash.session;
  expect(path.dirname(session)).toBe(backups);
  const files = fs.readdirSync(session);
  expect(files.some((f) => /report/i.test(f))).toBe(true);
  expect(fs.readFileSync(path.join(session, "full-flash-before-restore.bin")).equals(before)).toBe(true);

  // A backup: the pty has no reset lines, so BOOT is held before the next job as a user would.
  await page.getByRole("button", { name: "Restore another" }).click();
  await expect(page.locator("#restore-main")).toContainText("Ready");
  await gadget.boot();
  await recordTitles(page, "backup-main");
  await page.getByRole("button", { name: "Start backup" }).click();
  await expect(page.locator("#backup-main")).toContainText("Backup complete", { timeout: 180000 });
  const saved = (await program.api("state")).flash.file;
  await expect(page.locator("#backup-main .facts-list dd")).toHaveText(saved);
  const flash = await gadget.read(0, 8 << 20);
  const file = fs.readFileSync(saved);
  expect(file.equals(flash)).toBe(true);
  const digestFile = fs.readdirSync(path.dirname(saved)).find((f) => /sha256/i.test(f));
  expect(fs.readFileSync(path.join(path.dirname(saved), digestFile), "utf8")).toContain(crypto.createHash("sha256").update(file).digest("hex"));
  await shots(page, testInfo, "tools-backup-done", { fullPage: true });
});

test("stop: a backup waiting for its device stops on request; a restore offers no stop from writing on", async ({ page, program, gadgets, work, useLibrary }, testInfo) => {
  await useLibrary();
  await program.api("settings", { language: "en" });
  await program.api("backup/set", { dir: path.join(work, "backups") });
  // No gadget yet: the backup waits for one.
  await open(page, "#/restore");
  await page.getByRole("button", { name: "Start backup" }).click();
  await expect(page.locator("#backup-main .m-title")).toHaveText("Waiting for the device", { timeout: 60000 });
  await expect(page.locator("#backup-main .waited")).toHaveText(/Waited \d+ s \(up to 150 s\)/);
  await expect(page.locator("#backup-main .big-progress")).toHaveClass(/indeterminate/);
  await expect(page.locator("#restore-main .notice")).toHaveText("A firmware backup is running. Wait for it to finish.");
  await shots(page, testInfo, "tools-backup-waiting", { fullPage: true });
  await page.locator('#backup-main [data-action="restore-cancel"]').click();
  await expect(page.locator("#backup-main .m-sub")).toHaveText("Stopped", { timeout: 60000 });
  expect((await program.api("state")).flash.stage).toBe("cancelled");
  await shots(page, testInfo, "tools-backup-cancelled", { fullPage: true });

  const gadget = await gadgets.make();
  await gadget.plug("ovelio-a");
  await gadget.slowReplies(0x07, 500, 3);
  await gadget.slowWrites(150, 60);
  await page.locator("#restore-full").uncheck();
  await page.getByRole("button", { name: "Restore factory firmware" }).click();
  await page.getByRole("button", { name: "Yes, restore now" }).click();
  // Before writing the page offers a stop; from writing on it does not, and the server refuses one.
  await expect(page.locator('#restore-main [data-action="restore-cancel"]')).toBeVisible();
  await expect(page.locator("#restore-main")).toContainText("Writing the factory firmware", { timeout: 120000 });
  // Looked at once, as drawn for this stage: a retried look would pass once the job has ended.
  expect(await page.locator('#restore-main [data-action="restore-cancel"]').count()).toBe(0);
  await expect(program.api("restore/cancel", {})).rejects.toThrow(/not_cancellable/);
  // Meanwhile a play's install button only says another task is running.
  await page.goto(page.programUrl + "/#/");
  await page.locator('#grid [data-action="flash"]').first().click();
  await expect(page.locator("#toast")).toHaveText("Another task is running. Try again later.");
  await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
  await page.goto(page.programUrl + "/#/restore");
  await expect(page.locator("#restore-main")).toContainText("Restore complete", { timeout: 180000 });
  expect((await program.api("state")).flash.restarted).toBe(true);

  // A backup is not looked at for a stop once it reads the flash: the page offers none from
  // then on and the server refuses one, and the backup ends complete.
  await page.getByRole("button", { name: "Restore another" }).click();
  await gadget.boot();
  await gadget.slowReplies(0xd2, 1500, 8);
  await page.getByRole("button", { name: "Start backup" }).click();
  await expect(page.locator("#backup-main .m-title")).toHaveText("Reading the firmware", { timeout: 120000 });
  // Looked at once, as drawn for this stage: a retried look would pass once the job has ended.
  expect(await page.locator('#backup-main [data-action="restore-cancel"]').count()).toBe(0);
  await expect(program.api("restore/cancel", {})).rejects.toThrow(/not_cancellable/);
  // A stop pressed just before the button went away is told the backup runs on, not that
  // writing has started.
  page.expectConsoleError(/status of 400 .*\(.*\/api\/restore\/cancel\)$/);
  await page.evaluate(() => actions["restore-cancel"]());
  await expect(page.locator("#toast")).toHaveText("A firmware backup is running. Wait for it to finish.");
  await shots(page, testInfo, "tools-backup-reading", { fullPage: true });
  await expect(page.locator("#backup-main")).toContainText("Backup complete", { timeout: 180000 });
  expect((await program.api("state")).flash.cancelling).toBeFalsy();
});
