// The dashboard's size and first-paint figures, run by hand (not a test):
//   node tests/ui/figures.mjs [-v]
// Starts the server like the tests do, opens "/_/#/login" 9 times, each in a fresh browser
// context (a cold cache), and prints the median first contentful paint; then the bytes over the
// wire of the first load (every response, gzip accepted) and the size of every file under ui/
// gzip-compressed at level 9. -v also lists the responses of the first load.
import { chromium } from "@playwright/test";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchOptions, repoRoot, startServer } from "./server.js";

const RUNS = 9;
const verbose = process.argv.includes("-v");
const kb = (bytes) => (bytes / 1024).toFixed(1);

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(path) : [path];
  });
}

// One cold load of the sign-in screen: its first contentful paint and its responses.
async function load(browser, url) {
  const context = await browser.newContext({ extraHTTPHeaders: { "Accept-Encoding": "gzip" } });
  const page = await context.newPage();
  const responses = [];
  page.on("response", (response) => responses.push(response));
  await page.goto(url + "/_/#/login");
  await page.waitForFunction(() => document.body.dataset.ready === "1");
  await page.waitForLoadState("networkidle");
  const fcp = await page.evaluate(() => new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const entry = list.getEntriesByName("first-contentful-paint")[0];
      if (entry) resolve(entry.startTime);
    }).observe({ type: "paint", buffered: true });
  }));
  const sizes = [];
  for (const response of responses) {
    const { responseBodySize, responseHeadersSize } = await response.request().sizes();
    sizes.push({
      url: response.url().slice(url.length),
      status: response.status(),
      encoding: (await response.headerValue("content-encoding")) || "identity",
      body: responseBodySize,
      headers: responseHeadersSize,
    });
  }
  await context.close();
  return { fcp, sizes };
}

const server = await startServer();
const browser = await chromium.launch({ ...launchOptions(), headless: true });
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await load(browser, server.url));

  const paints = runs.map((r) => r.fcp).sort((a, b) => a - b);
  console.log(`fcp median ms: ${Math.round(paints[Math.floor(RUNS / 2)])}`);

  const first = runs[0].sizes;
  if (verbose) {
    for (const s of first) {
      console.log(`  ${s.status} ${s.encoding.padEnd(8)} ${String(s.body).padStart(8)} B  ${s.url}`);
    }
  }
  const payload = first.reduce((sum, s) => sum + s.body, 0);
  console.log(`initial payload KB gzip: ${kb(payload)}`);

  const all = filesUnder(join(repoRoot, "ui"))
    .reduce((sum, file) => sum + gzipSync(readFileSync(file), { level: 9 }).length, 0);
  console.log(`all files KB gzip: ${kb(all)}`);
} finally {
  await browser.close();
  await server.stop();
}
