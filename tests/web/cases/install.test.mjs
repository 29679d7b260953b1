// The install dialog end to end: a play without local firmware fetched first, the port list and
// its automatic choice, a flash followed to the end onto a simulated gadget (checked byte for
// byte), the identity-area copy reported; a gadget pulled out mid-write and the retry on a fresh
// one; a dialog that cannot be closed while the job runs.
import fs from "node:fs";
import path from "node:path";
import { test, expect, open, shots, identityKeys, CARDID_START, syncWith, sitePlays } from "../lib/fixtures.mjs";

test.describe("with images that reach the identity area", () => {
  test.use({
    origin: async ({ rig }, use) => {
      // Images of about 3.5 MB, past the identity area at 0x356000.
      const site = await rig.site({ size: 6, gallery: 2, firmwarePercent: 100, firmwareSize: 0x380000, seed: 5 });
      rig.big = site;
      await use(site.origin);
    },
  });

  test("fetch, choose the port, flash to the end, the identity copy reported", async ({ page, program, rig, gadgets, work }, testInfo) => {
    const [play] = await sitePlays(rig.big.origin);
    const fw = `/files/firmware/${play.id}/`;
    const dir = path.join(work, "lib");
    // The play's firmware cannot be had during the sync.
    await syncWith(program, rig, rig.big.id, dir, [{ prefix: fw, status: 404 }]);
    await program.api("settings", { language: "en" });
    await program.api("backup/set", { dir: path.join(work, "backups") });

    const gadget = await gadgets.make();
    await gadget.write(CARDID_START, identityKeys());
    await gadget.plug("ovelio-a");
    // The site holds the firmware until the fetch step has been looked at.
    await rig.siteScript(rig.big.id, { prefix: fw, hold: true });

    await open(page, "#/play/" + encodeURIComponent(play.slug));
    const install = page.locator(".modal.detail [data-install]");
    await expect(install).toHaveAttribute("title", /not downloaded/);
    await install.click();
    const body = page.locator("#modal-body");
    await expect(body).toContainText("Downloading the firmware…");
    await shots(page, testInfo, "install-fetch");
    await rig.siteClear(rig.big.id);

    // Once the fetch is done the dialog lists the ports by itself and picks the recommended one.
    const port = body.locator("label.port");
    await expect(port).toHaveCount(1, { timeout: 120000 });
    await expect(port.locator("b")).toHaveText("Ovelio");
    await expect(port.locator("small")).toHaveText(`${rig.port("ovelio-a")} · 303a:1001`);
    await expect(port.locator("input")).toBeChecked();
    await expect(port).toHaveClass(/selected/);
    await expect(port.locator(".chip")).toHaveText("ESP32-C3");
    await shots(page, testInfo, "install-ports");

    // Slow writes keep the job running long enough to try to close the dialog.
    await gadget.slowWrites(250, 40);
    await body.getByRole("button", { name: "Start install" }).click();
    await expect(body).toContainText("Writing the firmware…", { timeout: 120000 });
    await expect(page.locator("#modal-root [data-action='close-modal']")).toHaveCount(0);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    await expect(body).toContainText("Writing the firmware…");
    await expect(body.locator(".big-progress i")).toHaveAttribute("data-w", /\d+/);
    await shots(page, testInfo, "install-progress");

    await expect(body).toContainText("Installed", { timeout: 180000 });
    await expect(body).toContainText("the device restarted and is ready to play");
    await expect(body).toContainText("This app overwrote the device identity area");
    await expect(body.locator("details.log")).toHaveCount(1);
    const st = await program.api("state");
    expect(st.flash.cardidOverwritten).toBe(true);
    expect(st.flash.percent).toBe(100);
    await body.locator("details.log summary").click();
    await shots(page, testInfo, "install-done");
    // The language changes of the screenshots drew the dialog again; the log stayed open.
    await expect(body.locator("details.log")).toHaveAttribute("open", "");

    // The gadget holds the image, byte for byte; the old identity area was kept in the backups.
    const image = fs.readFileSync(path.join(dir, "vovud", play.slug, "firmware.bin"));
    expect((await gadget.read(0, image.length)).equals(image)).toBe(true);
    const copies = fs.readdirSync(path.join(work, "backups", "cardid"), { recursive: true }).filter((f) => f.endsWith(".bin"));
    expect(copies.length).toBe(1);
    expect(fs.readFileSync(path.join(work, "backups", "cardid", copies[0])).equals(identityKeys())).toBe(true);

    await body.getByRole("button", { name: "Done" }).click();
    await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
    await expect.poll(async () => (await program.api("state")).flash.stage).toBe("idle");
    // Escape during the job closed the detail underneath; the library's card is ready now.
    await expect(page.locator(".modal.detail")).toHaveCount(0);
    await expect(page.locator(`#grid .card[data-slug="${play.slug}"] [data-install]`)).toHaveClass(/green-soft/);
  });
});

test("a gadget pulled out mid-write fails clearly; the retry flashes a fresh one", async ({ page, program, rig, gadgets, useLibrary }, testInfo) => {
  const dir = await useLibrary();
  await program.api("settings", { language: "en" });
  const cat = await program.api("catalog");
  const play = cat.vovud.find((p) => p.ready);
  const first = await gadgets.make();
  await first.plug("ovelio-a");
  await first.unplugOnWrite(0x8000);

  await open(page, "#/play/" + encodeURIComponent(play.slug));
  await page.locator(".modal.detail [data-install]").click();
  const body = page.locator("#modal-body");
  await expect(body.locator("label.port input")).toBeChecked();
  await body.getByRole("button", { name: "Start install" }).click();
  await expect(body).toContainText("Install failed", { timeout: 120000 });
  const st = await program.api("state");
  expect(st.flash.stage).toBe("failed");
  // The job's code says the write failed; the dialog says so in the install's own words.
  expect(st.flash.errorCode).toBe("write");
  await expect(body.locator(".result .m-sub")).toHaveText(
    "Writing the firmware failed; the device may have been unplugged. Reconnect it and retry. If it no longer starts, restore the factory firmware.",
  );
  await expect(body.getByRole("link", { name: "Device won't start? Try a factory restore" })).toBeVisible();
  await shots(page, testInfo, "install-failed");

  // A fresh gadget on the same port; the retry goes back to the port step.
  const fresh = await gadgets.make();
  await fresh.plug("ovelio-a");
  await body.getByRole("button", { name: "Retry" }).click();
  await expect(body.locator("label.port input")).toBeChecked();
  await body.getByRole("button", { name: "Start install" }).click();
  await expect(body).toContainText("Installed", { timeout: 120000 });
  const image = fs.readFileSync(path.join(dir, "vovud", play.slug, "firmware.bin"));
  expect((await fresh.read(0, image.length)).equals(image)).toBe(true);
});

test("with no gadget plugged in, the port step says so and cannot start; one plugged in then shows up by itself", async ({ page, program, useLibrary, gadgets }, testInfo) => {
  await useLibrary();
  await program.api("settings", { language: "en" });
  const cat = await program.api("catalog");
  const play = cat.vovud.find((p) => p.ready);
  await open(page, "#/play/" + encodeURIComponent(play.slug));
  await page.locator(".modal.detail [data-install]").click();
  const body = page.locator("#modal-body");
  await expect(body.locator(".no-ports")).toBeVisible();
  await expect(body.getByRole("button", { name: "Start install" })).toBeDisabled();
  await shots(page, testInfo, "install-no-ports");
  // The list is asked for again while the step shows: a gadget plugged in now appears and, as
  // the one recommended port, is chosen.
  const gadget = await gadgets.make();
  await gadget.plug("ovelio-a");
  await expect(body.locator(".port.selected input")).toBeChecked();
  await expect(body.getByRole("button", { name: "Start install" })).toBeEnabled();
  // Closing resets the job manager and shows the detail again.
  await page.keyboard.press("Escape");
  await expect(page.locator(".modal.detail")).toBeVisible();
});

test("a play that leaves the library while its dialog is open is named missing, not a missing device", async ({ page, program, useLibrary, work }, testInfo) => {
  await useLibrary();
  await program.api("settings", { language: "en" });
  const cat = await program.api("catalog");
  const play = cat.vovud.find((p) => p.ready);
  await open(page, "#/play/" + encodeURIComponent(play.slug));
  await page.locator(".modal.detail [data-install]").click();
  await expect(page.locator("#modal-body .no-ports")).toBeVisible();
  // Another library without the play: the page reloads its catalog and the dialog says so.
  await program.api("library/set", { dir: path.join(work, "other"), mode: "switch" });
  await expect(page.locator("#modal-body .notice.red")).toHaveText("This app is no longer in the library. Close this and open the library again.");
  // The server's answer for a play it cannot find shares its code with a device never found;
  // the install start shows the missing play.
  expect(await page.evaluate(() => flashErrorText("not_found", "play not found"))).toBe(
    "This app is no longer in the library. Close this and open the library again.",
  );
  await shots(page, testInfo, "install-play-missing");
  await page.keyboard.press("Escape");
  await expect(page.locator("#modal-root .dialog-layer")).toHaveCount(0);
});
