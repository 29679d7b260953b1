// The web interface's benchmark in headless Chromium against the program with a synced library
// of 2,000 plays from the simulated site. The page reports its own timings as performance
// measures (script work plus style and layout):
//   first render: from the catalog reply (its body received) to the end of the library view's
//                 first full render;
//   next page:    from the grid's sentinel coming near to the next 60 plays laid out;
//   search:       a search keystroke's re-render, after the input's debounce.
// Then, with a sync of 2,000 plays and a firmware backup running, the sync dialog open over the
// device tools page: every poll's partial update for BUSY_SECONDS (default 60).
// Prints medians of RUNS runs (at least 5) and ends with the two summary lines.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webTests = path.resolve(here, "../../tests/web");
const require = createRequire(path.join(webTests, "package.json"));
const { chromium } = require("@playwright/test");
const { startRig, startProgram, syncLibrary, tempDir } = await import(path.join(webTests, "lib/peers.mjs"));

const RUNS = Math.max(5, Number(process.env.RUNS || 7));
const BUSY_SECONDS = Number(process.env.BUSY_SECONDS || 60);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const ms = (x) => x.toFixed(1);

const work = tempDir("ovelio-ui-bench-");
const rig = await startRig();
const programs = [];
let browser;
try {
  const site = await rig.site({ size: 2000, gallery: 1, firmwarePercent: 5, firmwareSize: 64 * 1024, seed: 11 });
  const lib = path.join(work, "library");
  let t0 = Date.now();
  await syncLibrary({ origin: site.origin, dir: lib, work: path.join(work, "sync") });
  console.log(`synced 2,000 plays in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const program = await startProgram({ origin: site.origin, work: path.join(work, "run") });
  programs.push(program);
  await program.api("library/set", { dir: lib, mode: "switch" });
  await program.api("settings", { language: "zh" });
  const plays = (await program.api("catalog")).vovud.length;

  browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium", args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(() => {
    window.__measures = {};
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) (window.__measures[e.name] ||= []).push(e.duration);
    }).observe({ entryTypes: ["measure"] });
  });
  const page = await context.newPage();
  const waitMeasure = async (name, count) => {
    await page.waitForFunction(([n, c]) => (window.__measures[n] || []).length >= c, [name, count], { timeout: 120000 });
    const all = await page.evaluate((n) => window.__measures[n], name);
    return all[count - 1];
  };

  const first = [];
  const next = [];
  const search = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto(`${program.url}/?run=${run}#/`); // a new document each run
    first.push(await waitMeasure("ovelio:first-render", 1));
    await page.locator("#sentinel").scrollIntoViewIfNeeded();
    next.push(await waitMeasure("ovelio:next-page", 1));
    await page.locator("#search").focus();
    await page.keyboard.type("n");
    search.push(await waitMeasure("ovelio:search", 1));
  }
  console.log(`first render (ms): ${first.map(ms).join(" ")}`);
  console.log(`next page (ms):    ${next.map(ms).join(" ")}`);
  console.log(`search (ms):       ${search.map(ms).join(" ")}`);

  // Busy: a fresh sync of the whole catalog from a slower copy of the site, and a backup of a
  // gadget whose line runs at its real rate, while the page follows both.
  const slow = await rig.site({ size: 2000, gallery: 1, firmwarePercent: 5, firmwareSize: 64 * 1024, seed: 11, latencyMs: 150 });
  const gadget = await rig.gadget({ link: "uart", lineTiming: true });
  await gadget.plug("bench-port");
  const busy = await startProgram({ origin: slow.origin, work: path.join(work, "busy"), ports: [rig.port("bench-port")] });
  programs.push(busy);
  await busy.api("settings", { language: "zh" });
  await busy.api("library/set", { dir: path.join(work, "library-busy"), mode: "switch" });
  await busy.api("backup/set", { dir: path.join(work, "backups") });
  await page.goto(busy.url + "/#/restore");
  await page.waitForFunction(() => typeof S !== "undefined" && S.server !== undefined);
  // A device job refuses no sync, but a sync refuses to start beside a device job.
  await busy.api("sync/start", {});
  await busy.api("firmware-backup/start", {});
  await page.locator("#pill").click();
  await page.locator("#modal-body .sync-card").waitFor();
  await page.evaluate(() => {
    window.__measures["ovelio:partial"] = [];
  });
  t0 = Date.now();
  while (Date.now() - t0 < BUSY_SECONDS * 1000) await page.waitForTimeout(1000);
  const partial = await page.evaluate(() => window.__measures["ovelio:partial"]);
  const st = await busy.api("state");
  console.log(`busy: ${partial.length} partial updates; sync ${st.sync.phase} ${st.sync.done}/${st.sync.total}, backup ${st.flash.stage} ${st.flash.percent}%`);
  console.log(`busy partial updates (ms): p90 ${ms(percentile(partial, 90))}, max ${ms(Math.max(...partial))}`);
  if (!st.sync.running || !st.flash.active) console.log("warning: a job ended before the window did");

  console.log(`ui: first render ${ms(median(first))} ms, next page ${ms(median(next))} ms, search ${ms(median(search))} ms, catalog ${plays} plays`);
  console.log(`ui busy: partial update p50 ${ms(percentile(partial, 50))} ms, p99 ${ms(percentile(partial, 99))} ms`);
} finally {
  if (browser) await browser.close();
  for (const p of programs) await p.stop();
  await rig.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
