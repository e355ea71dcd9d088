// Signing in with a one-time password, and with both methods when multi-factor auth is on. The
// file has a server of its own (one-time passwords turn MFA on for superusers, which the other
// specs' password sign-ins must not meet), whose mail goes to a real SMTP server started here:
// the codes are read from the mails it receives.
import {
  test as base, expect, openScreen, checkA11y, snapshot, startServer, ROOT_EMAIL, ROOT_PASSWORD,
} from "./support.js";
import { peerMissing, startSmtpPeer } from "./peers.js";

async function call(url, method, path, body, token = "") {
  const headers = {};
  if (token) headers.Authorization = token;
  if (body) headers["Content-Type"] = "application/json";
  const response = await fetch(url + path, { method, headers, body: body && JSON.stringify(body) });
  const data = await response.json().catch(() => null);
  if (!response.ok) throw new Error(`${method} ${path} -> ${response.status}: ${JSON.stringify(data)}`);
  return data;
}

const test = base.extend({
  // A server whose superusers sign in with a password and a one-time password (MFA), mailing
  // through the peer.
  otp: [async ({}, use) => {
    const peer = await startSmtpPeer();
    const server = await startServer({ superuser: true });
    try {
      const { token } = await call(server.url, "POST", "/api/collections/_superusers/auth-with-password",
                                   { identity: ROOT_EMAIL, password: ROOT_PASSWORD });
      await call(server.url, "PATCH", "/api/settings", {
        smtp: { enabled: true, host: "127.0.0.1", port: peer.port, tls: false },
        meta: { senderAddress: "keldra@example.com", senderName: "Keldra" },
      }, token);
      const superusers = await call(server.url, "GET", "/api/collections/_superusers", null, token);
      await call(server.url, "PATCH", "/api/collections/_superusers",
                 { otp: { ...superusers.otp, enabled: true } }, token);
      const methods = await call(server.url, "GET", "/api/collections/_superusers/auth-methods");
      if (!methods.otp.enabled || !methods.mfa.enabled) throw new Error("OTP and MFA are not on");

      const taken = new Set();
      // The code of the next OTP mail to the address.
      const nextCode = async (to = ROOT_EMAIL) => {
        let code = null;
        await expect.poll(() => {
          const mails = peer.mails();
          for (let i = 0; i < mails.length; i++) {
            const m = mails[i];
            if (taken.has(i) || !m.to.includes(to) || !m.subject.startsWith("OTP for ")) continue;
            taken.add(i);
            code = (m.text.match(/(?:^|\D)(\d{8})(?:\D|$)/) || [])[1] || "";
            return true;
          }
          return false;
        }, { message: `an OTP mail to ${to}`, timeout: 10_000 }).toBe(true);
        return code;
      };
      await use({ url: server.url, nextCode });
    } finally {
      await server.stop();
      await peer.stop();
    }
  }, { scope: "worker" }],

  baseURL: async ({ otp }, use) => use(otp.url),
});

test.skip(!!peerMissing("smtp"), peerMissing("smtp"));

async function openLogin(page) {
  await openScreen(page, "#/login");
  await expect(page.getByRole("button", { name: "Sign in with a one-time password" })).toBeVisible();
}

test("the password first, then the mailed code", async ({ page, otp }) => {
  await openLogin(page);
  await page.getByLabel("E-mail").fill(ROOT_EMAIL);
  await page.getByLabel("Password").fill(ROOT_PASSWORD);
  await page.getByLabel("Password").press("Enter");

  await expect(page.getByText(/^The password is right/)).toBeVisible();
  await expect(page.getByLabel("E-mail")).toHaveValue(ROOT_EMAIL);
  await expect(page.getByRole("button", { name: "Send the code" })).toBeFocused();
  await page.keyboard.press("Enter");

  const code = await otp.nextCode();
  const field = page.getByLabel("One-time password");
  await expect(field).toBeFocused();
  await checkA11y(page);
  await snapshot(page, "otp-code");
  await page.keyboard.type(code);
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#\/collections$/);
  await expect(page.getByRole("heading", { name: "Collections", level: 1 })).toBeVisible();
});

test("the mailed code first, then the password; a wrong code is refused", async ({ page, otp }) => {
  await openLogin(page);
  await page.getByRole("button", { name: "Sign in with a one-time password" }).focus();
  await page.keyboard.press("Enter");
  await expect(page.getByLabel("E-mail")).toBeFocused();
  await page.keyboard.type(ROOT_EMAIL);
  await page.keyboard.press("Enter");

  const code = await otp.nextCode();
  await expect(page.getByLabel("One-time password")).toBeFocused();
  await page.keyboard.type(code === "00000000" ? "11111111" : "00000000");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("alert")).toHaveText("Invalid or expired OTP.");

  await page.getByLabel("One-time password").fill(code);
  await page.keyboard.press("Enter");
  await expect(page.getByText(/^The one-time password is right/)).toBeVisible();
  await expect(page.getByLabel("Password")).toBeFocused();
  await page.keyboard.type(ROOT_PASSWORD);
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#\/collections$/);
  expect((await page.evaluate(() => JSON.parse(localStorage.getItem("kd_auth")))).record.email)
    .toBe(ROOT_EMAIL);
});
