// The pages the account mails link to: verification, password reset and e-mail change, opened
// signed out. Their tokens are made here the way the server makes them (HS256 with the record's
// token key followed by the collection's secret of the kind): these tests give their collection
// the secrets and its records the token keys (a superuser may set hidden fields).
import { createHmac } from "node:crypto";
import { test, expect, api, openScreen, checkA11y, snapshot } from "./support.js";

const COLLECTION = "readers";
const SECRETS = {
  verificationToken: "verification-secret-of-the-browser-tests-00001",
  passwordResetToken: "password-reset-secret-of-the-browser-tests-001",
  emailChangeToken: "email-change-secret-of-the-browser-tests-000001",
};
const KINDS = {
  verification: "verificationToken",
  passwordReset: "passwordResetToken",
  emailChange: "emailChangeToken",
};

const base64url = (data) => Buffer.from(data).toString("base64url");

// A token of the kind for the record, expiring ttl seconds from now (negative: expired).
function makeToken(record, kind, extra = {}, ttl = 600) {
  const header = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const claims = base64url(JSON.stringify({
    type: kind, id: record.id, collectionId: record.collectionId, email: record.email, ...extra,
    exp: Math.floor(Date.now() / 1000) + ttl,
  }));
  const signature = createHmac("sha256", record.tokenKey + SECRETS[KINDS[kind]])
    .update(`${header}.${claims}`).digest("base64url");
  return `${header}.${claims}.${signature}`;
}

let collectionReady = null;
function ensureCollection() {
  collectionReady ??= api("POST", "/collections", {
    name: COLLECTION, type: "auth", listRule: "", viewRule: "",
    ...Object.fromEntries(Object.entries(SECRETS).map(([key, secret]) => [key, { secret, duration: 1800 }])),
  });
  return collectionReady;
}

// A new record of the collection, with its password and token key.
async function newReader(name) {
  await ensureCollection();
  const email = `${name}@example.com`;
  const password = `${name}-password-1`;
  const tokenKey = `${name}-token-key-of-the-browser-tests-0000`;
  const created = await api("POST", `/collections/${COLLECTION}/records`,
                            { email, password, passwordConfirm: password, tokenKey });
  return { ...created, password, tokenKey };
}

const reader = (id) => api("GET", `/collections/${COLLECTION}/records/${id}`);
const signIn = (identity, password) =>
  api("POST", `/collections/${COLLECTION}/auth-with-password`, { identity, password }, "");

// The refusal the server gives for the body, as the page should show it.
async function refusalOf(action, body) {
  const refused = await api("POST", `/collections/${COLLECTION}/${action}`, body, "").catch((e) => e);
  expect(refused.status).toBe(400);
  return refused.data.data?.token?.message || refused.data.message;
}

test("the verification link verifies the address at once", async ({ page }) => {
  const record = await newReader("vera");
  await openScreen(page, `#/auth/confirm-verification/${makeToken(record, "verification")}`);
  await expect(page.getByRole("heading", { name: "E-mail verified" })).toBeVisible();
  await expect(page.getByRole("status").filter({ hasText: "vera@example.com is verified." })).toBeVisible();
  expect((await reader(record.id)).verified).toBe(true);
  await checkA11y(page);
  await snapshot(page, "confirm-verification");
});

test("an expired or unreadable verification link shows why it failed", async ({ page }) => {
  const record = await newReader("vito");
  const expired = makeToken(record, "verification", {}, -60);
  const reason = await refusalOf("confirm-verification", { token: expired });
  await openScreen(page, `#/auth/confirm-verification/${expired}`);
  await expect(page.getByRole("heading", { name: "The e-mail could not be verified" })).toBeVisible();
  await expect(page.getByRole("alert")).toHaveText(reason);
  expect((await reader(record.id)).verified).toBe(false);

  await openScreen(page, "#/auth/confirm-verification/not-a-token");
  await expect(page.getByRole("alert")).toHaveText(/This link is invalid or incomplete/);
});

test("the password-reset link sets a new password, typed twice", async ({ page }) => {
  const record = await newReader("rita");
  await openScreen(page, `#/auth/confirm-password-reset/${makeToken(record, "passwordReset")}`);
  await expect(page.getByRole("heading", { name: "Reset your password" })).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "confirm-password-reset");

  // A confirmation that differs is refused at its field.
  await page.getByLabel("New password", { exact: true }).fill("rita-new-password");
  await page.getByLabel("Confirm new password").fill("something-else");
  await page.getByLabel("Confirm new password").press("Enter");
  await expect(page.getByLabel("Confirm new password")).toHaveAttribute("aria-invalid", "true");

  await page.getByLabel("Confirm new password").fill("rita-new-password");
  await page.getByLabel("Confirm new password").press("Enter");
  await expect(page.getByRole("heading", { name: "Password changed" })).toBeVisible();
  expect((await signIn("rita@example.com", "rita-new-password")).record.id).toBe(record.id);
  expect((await signIn("rita@example.com", record.password).catch((e) => e)).status).toBe(400);
});

test("a tampered password-reset link shows the server's refusal", async ({ page }) => {
  const record = await newReader("rory");
  const tampered = makeToken(record, "passwordReset") + "x";
  const reason = await refusalOf("confirm-password-reset",
                                 { token: tampered, password: "rory-new-password", passwordConfirm: "rory-new-password" });
  await openScreen(page, `#/auth/confirm-password-reset/${tampered}`);
  await page.getByLabel("New password", { exact: true }).fill("rory-new-password");
  await page.getByLabel("Confirm new password").fill("rory-new-password");
  await page.getByRole("button", { name: "Set new password" }).click();
  await expect(page.getByRole("alert")).toHaveText(reason);
  expect((await signIn("rory@example.com", record.password)).record.id).toBe(record.id);
});

test("the e-mail change link moves the account once the password is given", async ({ page }) => {
  const record = await newReader("emma");
  const token = makeToken(record, "emailChange", { newEmail: "emma.new@example.com" });
  await openScreen(page, `#/auth/confirm-email-change/${token}`);
  await expect(page.getByRole("heading", { name: "Confirm your new e-mail" })).toBeVisible();
  await expect(page.getByText("Your account moves to emma.new@example.com.")).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "confirm-email-change");

  await page.getByLabel("Password").fill("not-the-password");
  await page.getByLabel("Password").press("Enter");
  await expect(page.getByLabel("Password")).toHaveAttribute("aria-invalid", "true");

  await page.getByLabel("Password").fill(record.password);
  await page.getByLabel("Password").press("Enter");
  await expect(page.getByRole("heading", { name: "E-mail changed" })).toBeVisible();
  const moved = await reader(record.id);
  expect([moved.email, moved.verified]).toEqual(["emma.new@example.com", true]);
  expect((await signIn("emma.new@example.com", record.password)).record.id).toBe(record.id);
});

test("an expired e-mail change link shows the server's refusal", async ({ page }) => {
  const record = await newReader("ezra");
  const expired = makeToken(record, "emailChange", { newEmail: "ezra.new@example.com" }, -60);
  const reason = await refusalOf("confirm-email-change", { token: expired, password: record.password });
  await openScreen(page, `#/auth/confirm-email-change/${expired}`);
  await page.getByLabel("Password").fill(record.password);
  await page.getByRole("button", { name: "Confirm new e-mail" }).click();
  await expect(page.getByRole("alert")).toHaveText(reason);
  expect((await reader(record.id)).email).toBe("ezra@example.com");
});
