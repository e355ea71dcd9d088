// The first run: the link that a server with no superuser prints creates the first one.
import { test, expect, api, checkA11y, snapshot } from "./support.js";

test.use({ superuser: false });

const EMAIL = "first@example.com";
const PASSWORD = "first-password-1";

async function openInstaller(page, server) {
  const [, link, token] = await server.waitForOutput(/(http:\/\/\S+\/_\/#\/kdinstal\/(\S+))\n/);
  await page.goto(link);
  await expect(page.locator("body")).toHaveAttribute("data-ready", "1");
  return token;
}

async function fill(page, email, password, confirm) {
  await page.getByLabel("E-mail").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByLabel("Confirm password").fill(confirm);
}

test("a confirmation that differs shows the server's field message and creates nobody", async ({ page, server }) => {
  const token = await openInstaller(page, server);
  const refused = await api("POST", "/collections/_superusers/records",
                            { email: EMAIL, password: PASSWORD, passwordConfirm: "something-else" },
                            token).catch((e) => e);
  expect(refused.status).toBe(400);

  await fill(page, EMAIL, PASSWORD, "something-else");
  await page.getByRole("button", { name: "Create and sign in" }).click();
  await expect(page.getByLabel("Confirm password")).toHaveAccessibleDescription(
    refused.data.data.passwordConfirm.message);
  await expect(page.getByLabel("Confirm password")).toHaveAttribute("aria-invalid", "true");
  await expect(page).toHaveURL(/#\/kdinstal\//);
  await checkA11y(page);
});

test("the installer creates the first superuser, signs in and stays signed in", async ({ page, server }) => {
  await openInstaller(page, server);
  await expect(page.getByRole("heading", { name: "Create your first superuser" })).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "installer");

  await fill(page, EMAIL, PASSWORD, PASSWORD);
  await page.getByRole("button", { name: "Create and sign in" }).click();
  await expect(page).toHaveURL(/#\/collections$/);
  await expect(page.getByRole("heading", { name: "Collections", level: 1 })).toBeVisible();
  await expect(page.getByText(EMAIL)).toBeVisible();

  // The account is real: it signs in through the API too ...
  const auth = await api("POST", "/collections/_superusers/auth-with-password",
                         { identity: EMAIL, password: PASSWORD }, "");
  expect(auth.record.email).toBe(EMAIL);
  // ... and the installer's placeholder account is gone.
  const superusers = await api("GET", "/collections/_superusers/records", undefined, auth.token);
  expect(superusers.items.map((r) => r.email)).toEqual([EMAIL]);

  await page.reload();
  await expect(page.locator("body")).toHaveAttribute("data-ready", "1");
  await expect(page).toHaveURL(/#\/collections$/);
  await expect(page.getByRole("button", { name: "Sign out" })).toBeVisible();
  await expect(page.getByText(EMAIL)).toBeVisible();
});
