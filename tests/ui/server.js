// Starting the real server for the browser tests and finding the browser (used by support.js,
// playwright.config.js and figures.mjs; no Playwright Test here, so plain scripts can use it).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "..", "..");
export const keldraBin = process.env.KELDRA_BIN || join(repoRoot, "build", "keldra");
export const ROOT_EMAIL = "root@example.com";
export const ROOT_PASSWORD = "root-password-1";

// Debian's chromium: $CHROMIUM, else the first `chromium` on PATH (undefined when there is none).
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    const candidate = join(dir || ".", "chromium");
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not in this folder
    }
  }
  return undefined;
}

// Chromium's launch options: Debian's binary, no GPU, nothing of its own on the network.
export function launchOptions() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium's sandbox refuses to start as root (CI and the dev machines run as root).
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return { executablePath: chromiumPath(), args };
}

// The server's console output has colours even into a pipe.
const stripAnsi = (text) => text.replace(/\x1b\[[0-9;]*m/g, "");

// Starts `keldra serve` in a fresh temp directory and resolves once it listens.
// Returns {url, dir, output(), waitForOutput(regex), stop()}.
export async function startServer({ superuser = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "kd-ui-"));
  const dataDir = join(dir, "kd_data");
  if (superuser) {
    execFileSync(keldraBin, ["superuser", "upsert", ROOT_EMAIL, ROOT_PASSWORD, "--dir", dataDir],
                 { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  }
  // BROWSER=true: the installer's "open the link" must not start a browser of the machine.
  const proc = spawn(keldraBin, ["serve", "--http", "127.0.0.1:0", "--dir", dataDir],
                     { cwd: dir, env: { ...process.env, BROWSER: "true" },
                       stdio: ["ignore", "pipe", "pipe"] });
  let raw = "";
  let stdout = "";  // raw without its colours (a chunk may end inside a colour code)
  let stderr = "";
  const waiters = new Set();
  const notify = () => { for (const w of waiters) w(); };
  proc.stdout.setEncoding("utf8");
  proc.stderr.setEncoding("utf8");
  proc.stdout.on("data", (chunk) => { raw += chunk; stdout = stripAnsi(raw); notify(); });
  proc.stderr.on("data", (chunk) => { stderr += chunk; });
  let exited = null;
  // A worker that ends without its teardown must not leave the server running.
  const orphan = () => proc.kill("SIGKILL");
  process.once("exit", orphan);
  proc.on("exit", (code, signal) => {
    exited = { code, signal };
    process.removeListener("exit", orphan);
    notify();
  });
  proc.on("error", (err) => { exited = { error: err }; notify(); });

  // Resolves with the first match of regex in the output so far or to come (end a pattern with
  // "\n" to match whole lines only).
  function waitForOutput(regex, timeoutMs = 10_000) {
    return new Promise((resolvePromise, reject) => {
      const check = () => {
        const found = stdout.match(regex);
        if (found) return finish(() => resolvePromise(found));
        if (exited) {
          return finish(() => reject(new Error(
            `the server exited (${JSON.stringify(exited)}) before printing ${regex}\n` +
            `stdout:\n${stdout}\nstderr:\n${stderr}`)));
        }
      };
      const timer = setTimeout(() => finish(() => reject(new Error(
        `the server did not print ${regex} within ${timeoutMs} ms\nstdout:\n${stdout}\n` +
        `stderr:\n${stderr}`))), timeoutMs);
      const finish = (then) => { clearTimeout(timer); waiters.delete(check); then(); };
      waiters.add(check);
      check();
    });
  }

  async function stop() {
    if (!exited) {
      const done = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 5_000);
      await done;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  }

  try {
    const [, url] = await waitForOutput(/Server started at (http:\/\/\S+)\n/);
    return { url, dir, output: () => stdout, waitForOutput, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
