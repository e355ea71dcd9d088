// The fixtures and helpers of the dashboard's browser tests.
//
// Each Playwright worker starts one real server (`keldra serve` on 127.0.0.1, port chosen by the
// system) in a fresh temp data directory, with the superuser root@example.com /
// root-password-1, and stops it when the worker ends: tests in one worker share that server, so
// a test creates what it needs under names of its own. `test.use({ superuser: false })` in a
// spec file gives its tests a server of their own with no superuser (the first-run installer).
//
// The helpers act on the current worker's server:
//   api(method, path, body, token)  the HTTP API over fetch ("/collections" or "/api/collections");
//                                   the root token unless a token ("" for none) is given
//   rootToken()                     a superuser token of root@example.com
//   signedInPage(page, route)       opens "/_/" (at a hash route such as "#/logs") signed in
//   openScreen(page, route)         opens "/_/" at a hash route as it is (signed out, say)
//   checkA11y(page)                 fails on axe-core violations of impact serious or critical
//   snapshot(page, name, options)   screenshot baselines at 1280x800 and 390x844
// Every test also fails on an uncaught error of the page or a content-security-policy violation
// (`test.use({ allowPageErrors: true })` turns that off for a spec that provokes them).
import { test as base, expect } from "@playwright/test";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { ROOT_EMAIL, ROOT_PASSWORD, startServer } from "./server.js";

export { expect };
export * from "./server.js";

// The current worker's server and its cached root session.
let current = null;
let rootSession = null;

function server() {
  if (!current) throw new Error("no server: take `test` from support.js");
  return current;
}

export async function api(method, path, body, token) {
  const full = path.startsWith("/api/") || path.startsWith("/_/") ? path : "/api" + path;
  const headers = {};
  const used = token ?? (current?.superuser ? await rootToken() : "");
  if (used) headers.Authorization = used;
  let payload;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined && body !== null) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const response = await fetch(server().url + full, { method, headers, body: payload });
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!response.ok) {
    const err = new Error(`${method} ${full} -> ${response.status}: ${text.slice(0, 500)}`);
    err.status = response.status;
    err.data = data;
    throw err;
  }
  return data;
}

async function rootAuth() {
  if (!rootSession) {
    rootSession = await api("POST", "/api/collections/_superusers/auth-with-password",
                            { identity: ROOT_EMAIL, password: ROOT_PASSWORD }, "");
  }
  return rootSession;
}

export async function rootToken() {
  return (await rootAuth()).token;
}

async function waitReady(page) {
  await expect(page.locator("body")).toHaveAttribute("data-ready", "1");
}

export async function openScreen(page, route = "") {
  await page.goto("/_/" + route);
  await waitReady(page);
  return page;
}

export async function signedInPage(page, route = "") {
  const { token, record } = await rootAuth();
  // localStorage belongs to the origin: set it from a same-origin page that runs no dashboard.
  await page.goto("/api/health");
  await page.evaluate((value) => localStorage.setItem("kd_auth", value),
                      JSON.stringify({ token, record }));
  return openScreen(page, route);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export async function checkA11y(page, { exclude = [] } = {}) {
  // The dashboard's content-security policy blocks inline scripts, so page.addScriptTag cannot
  // add axe; an evaluation through the browser's protocol is not subject to it, and the
  // dashboard keeps its policy in every test.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.evaluate(axeSource);
  }
  const violations = await page.evaluate(async (excluded) => {
    const context = excluded.length ? { exclude: excluded.map((s) => [s]) } : document;
    const result = await window.axe.run(context, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) =>
        `    at ${n.target.join(" ")}\n      ${(n.failureSummary || "").replace(/\n/g, "\n      ")}`)
        .join("\n"));
  }, exclude);
  expect(violations, `accessibility violations on ${page.url()}`).toEqual([]);
}

export const viewports = [
  ["desktop", { width: 1280, height: 800 }],
  ["mobile", { width: 390, height: 844 }],
];

// Compares the page with its baselines <name>-desktop.png and <name>-mobile.png. Pass
// {mask: [locator, ...]} to cover what changes from run to run (ids, dates, tokens).
export async function snapshot(page, name, options = {}) {
  const before = page.viewportSize();
  try {
    for (const [label, size] of viewports) {
      await page.setViewportSize(size);
      await expect(page).toHaveScreenshot(`${name}-${label}.png`, options);
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
}

export const test = base.extend({
  superuser: [true, { scope: "worker", option: true }],
  allowPageErrors: [false, { option: true }],

  server: [async ({ superuser }, use) => {
    const started = await startServer({ superuser });
    current = { ...started, superuser };
    rootSession = null;
    await use(current);
    current = null;
    await started.stop();
  }, { scope: "worker", auto: true }],

  baseURL: async ({ server: s }, use) => use(s.url),

  // Uncaught errors of the page and content-security-policy violations fail the test.
  pageProblems: [async ({ context, allowPageErrors }, use) => {
    const problems = [];
    const watch = (p) => {
      p.on("pageerror", (err) => problems.push(`uncaught: ${err.stack || err.message}`));
      p.on("console", (msg) => {
        if (msg.type() === "error" && /Content Security Policy/i.test(msg.text())) {
          problems.push(`csp: ${msg.text()}`);
        }
      });
    };
    context.pages().forEach(watch);
    context.on("page", watch);
    await use(problems);
    if (!allowPageErrors) expect(problems, "errors in the page").toEqual([]);
  }, { auto: true }],
});
