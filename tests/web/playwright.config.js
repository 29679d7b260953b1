// Browser tests: Debian's Chromium driven by Playwright's test runner against the real program
// (the development harness) and its simulated peers (the rig).
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: "./cases",
  outputDir: "./test-results",
  // Each worker has its own rig, program and library; two keep a two-core machine busy.
  workers: 2,
  forbidOnly: !!process.env.CI,
  retries: 0,
  timeout: 240000,
  expect: { timeout: 60000 },
  reporter: [["list"]],
  use: {
    viewport: { width: 1280, height: 860 },
    locale: "en-US",
    launchOptions: { executablePath: "/usr/lib/chromium/chromium", args: ["--no-sandbox"] },
    actionTimeout: 30000,
  },
});
