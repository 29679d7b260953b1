// Test fixtures: one rig per run with a simulated community site, a fresh program per test, a
// library synced once and copied for each test that needs one, and a page that fails its test
// on any console error, uncaught exception or content-security-policy violation.
import { test as base, expect } from "@playwright/test";
import fs from "node:fs";
import path from "node:path";
import { startProgram, startRig, syncLibrary, tempDir } from "./peers.mjs";

// 130 plays (more than two grid pages), three gallery pictures each, two in three with firmware.
export const SITE = { size: 130, gallery: 3, firmwarePercent: 66, firmwareSize: 128 * 1024, seed: 7 };

export const test = base.extend({
  rig: [
    async ({}, use) => {
      const rig = await startRig();
      rig.main = await rig.site(SITE);
      await use(rig);
      await rig.stop();
    },
    { scope: "worker" },
  ],

  // A library synced from the main site once per run; tests work on copies.
  syncedLibrary: [
    async ({ rig }, use) => {
      const work = tempDir("ovelio-lib-");
      const dir = path.join(work, "library");
      await syncLibrary({ origin: rig.main.origin, dir, work: path.join(work, "sync") });
      await use(dir);
      fs.rmSync(work, { recursive: true, force: true });
    },
    { scope: "worker" },
  ],

  // Simulated gadgets made for one test; each is pulled out when the test ends.
  gadgets: async ({ rig }, use) => {
    const made = [];
    await use({
      async make(options) {
        const g = await rig.gadget(options);
        made.push(g);
        return g;
      },
    });
    for (const g of made) await g.unplug();
  },

  work: async ({}, use) => {
    const dir = tempDir("ovelio-test-");
    await use(dir);
    fs.rmSync(dir, { recursive: true, force: true });
  },

  origin: async ({ rig }, use) => {
    await use(rig.main.origin);
  },

  // What a test adds to the program's environment.
  programEnv: [{}, { option: true }],

  program: async ({ rig, work, origin, programEnv }, use) => {
    const program = await startProgram({ origin, work, env: programEnv, ports: [rig.port("ovelio-a"), rig.port("ovelio-b")] });
    await use(program);
    const code = await program.stop();
    await rig.siteClear(rig.main.id);
    expect(code, "the program's exit status").toBe(0);
  },

  // Copies the synced library into this test's folder and points the program at it.
  useLibrary: async ({ program, syncedLibrary, work }, use) => {
    await use(async () => {
      const dir = path.join(work, "library");
      fs.cpSync(syncedLibrary, dir, { recursive: true });
      await program.api("library/set", { dir, mode: "switch" });
      return dir;
    });
  },

  page: async ({ page, program }, use) => {
    const problems = [];
    page.on("pageerror", (err) => problems.push(`uncaught: ${err.message}`));
    // A test that makes the page send a request the server refuses names the browser's own
    // line about it here; every other error line fails the test.
    const expected = [];
    page.expectConsoleError = (pattern) => expected.push(pattern);
    page.on("console", (msg) => {
      if (msg.type() !== "error" || expected.some((p) => p.test(`${msg.text()} (${msg.location().url})`))) return;
      problems.push(`console: ${msg.text()} (${msg.location().url})`);
    });
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    page.programUrl = program.url;
    await use(page);
    const csp = await page.evaluate(() => window.__csp).catch(() => []);
    for (const v of csp) problems.push(`csp: ${v}`);
    expect(problems, "console errors, uncaught exceptions and policy violations").toEqual([]);
  },
});

export { expect };

// Opens the page at a route and waits until the script has drawn from the first state.
export async function open(page, route = "#/") {
  await page.goto(page.programUrl + "/" + route);
  await page.waitForFunction(() => typeof S !== "undefined" && S.server !== undefined && document.querySelector("#app").children.length > 0);
}

// Screenshots of what shows now in both languages at both window sizes, each after `check`
// (given the language and the width) has looked at the page; the page is left in English at
// 1280 x 860.
export async function shots(page, testInfo, name, { fullPage = false, check } = {}) {
  for (const [width, height] of [
    [1280, 860],
    [980, 680],
  ]) {
    await page.setViewportSize({ width, height });
    for (const lang of ["zh", "en"]) {
      await page.evaluate((l) => setLanguage(l), lang);
      await page.waitForFunction((l) => document.documentElement.lang === (l === "zh" ? "zh-CN" : "en"), lang);
      if (check) await check(lang, width);
      const file = testInfo.outputPath(`${name}-${lang}-${width}.png`);
      await page.screenshot({ path: file, fullPage });
      await testInfo.attach(`${name}-${lang}-${width}`, { path: file, contentType: "image/png" });
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
}

// Identity-area contents that a restore classifies as keys.
export const CARDID_START = 0x356000;
export const CARDID_END = 0x35a000;
export function identityKeys() {
  const b = Buffer.alloc(CARDID_END - CARDID_START);
  for (let i = 0; i < b.length; i++) b[i] = (i * 131 + 7) & 0xff;
  b.write("ProductKey=a1;DeviceKey=b2;DeviceSecret=c3", 100, "latin1");
  return b;
}

// A fresh library of the test's own, synced from the site with the given faults in place during
// the sync (then cleared).
export async function syncWith(program, rig, siteId, dir, faults = []) {
  for (const f of faults) await rig.siteScript(siteId, f);
  await program.api("library/set", { dir, mode: "switch" });
  await program.api("sync/start", {});
  const st = await program.waitState((s) => !s.sync.running && s.sync.phase === "done", "the sync's end");
  await rig.siteClear(siteId);
  return st;
}

export async function shot(page, testInfo, name) {
  const file = testInfo.outputPath(`${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  await testInfo.attach(name, { path: file, contentType: "image/png" });
  return file;
}

// The first page of the site's listing (id, slug, firmware) as the site itself lists it.
export async function sitePlays(origin) {
  const doc = await (await fetch(`${origin}/api/vovud?limit=50&offset=0`)).json();
  return doc.vovud;
}
