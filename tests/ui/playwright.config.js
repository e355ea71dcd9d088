// Browser tests of the dashboard against the real server (see support.js and README.md).
import { defineConfig } from "@playwright/test";
import { launchOptions } from "./server.js";

export default defineConfig({
  testDir: ".",
  testMatch: "*.spec.js",
  // One server per worker (support.js); more workers only fight over the two cores.
  workers: 2,
  fullyParallel: false,
  retries: 0,
  timeout: 30_000,
  reporter: "list",
  forbidOnly: !!process.env.CI,
  outputDir: "test-results",
  // Baselines live beside the specs; a missing one is written, not failed on (README.md).
  snapshotPathTemplate: "{testDir}/screenshots/{testFileName}/{arg}{ext}",
  updateSnapshots: "missing",
  expect: {
    // The suite runs beside the rest of the tests on two cores: answers may take a while.
    timeout: 10_000,
    toHaveScreenshot: { maxDiffPixelRatio: 0.02, animations: "disabled", caret: "hide" },
  },
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
    colorScheme: "light",
    trace: "retain-on-failure",
    launchOptions: launchOptions(),
  },
});
