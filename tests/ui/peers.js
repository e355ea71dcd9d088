// The Node test peers of tests/support/ (a real SMTP server, a real S3 server) for the specs.
// Each prints its port on the first line of stdout once it listens, and exits with its parent.
//   peerMissing(name)   why the peer cannot run here ("" when it can): its npm packages missing
//   startSmtpPeer()     {port, mails(), stop()}: mails() reads what it received so far
//   startS3Peer()       {endpoint, bucket, accessKey, secret, stop()}
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoRoot } from "./server.js";

const peers = {
  smtp: { script: "smtp_peer.js", packages: ["smtp-server", "mailparser"] },
  s3: { script: "s3_peer.mjs", packages: ["s3rver"] },
};
const peerDir = (name) => join(repoRoot, "tests", "support", name);

export function peerMissing(name) {
  const missing = peers[name].packages.find((p) => !existsSync(join(peerDir(name), "node_modules", p, "package.json")));
  return missing ? `tests/support/${name}/node_modules lacks ${missing} (scripts/install-deps.sh)` : "";
}

// Starts the peer in a temp folder of its own; resolves with its port once it listens.
async function startPeer(name, args, nodeFlags = []) {
  const dir = mkdtempSync(join(tmpdir(), `kd-${name}-`));
  const proc = spawn(process.execPath, [...nodeFlags, join(peerDir(name), peers[name].script), ...args(dir)],
                     { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.setEncoding("utf8");
  proc.stderr.on("data", (chunk) => { stderr = (stderr + chunk).slice(-4000); });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.setEncoding("utf8");
    proc.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(Number(text.split("\n")[0]));
    });
    proc.on("exit", (code) => reject(new Error(`the ${name} peer exited (${code}): ${stderr}`)));
  });
  const stop = async () => {
    if (proc.exitCode === null) {
      const done = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      // A peer may wait for its clients' connections to end first.
      const timer = setTimeout(() => proc.kill("SIGKILL"), 3_000);
      await done;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { dir, port, stop };
}

export async function startSmtpPeer() {
  const peer = await startPeer("smtp", (dir) => ["--out", join(dir, "mails.jsonl"), "--mode", "plain"]);
  const out = join(peer.dir, "mails.jsonl");
  const mails = () => {
    if (!existsSync(out)) return [];
    return readFileSync(out, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  };
  return { port: peer.port, mails, stop: peer.stop };
}

export async function startS3Peer() {
  // s3rver's listing tokens use DES, which OpenSSL 3 keeps in its legacy provider.
  const peer = await startPeer("s3", (dir) => ["--dir", join(dir, "store")], ["--openssl-legacy-provider"]);
  return { endpoint: `http://127.0.0.1:${peer.port}`, bucket: "kd-test", accessKey: "S3RVER",
           secret: "S3RVER", stop: peer.stop };
}
