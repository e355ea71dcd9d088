// Signing in and out of the dashboard.
import { test, expect, api, openScreen, checkA11y, snapshot, ROOT_EMAIL, ROOT_PASSWORD } from "./support.js";

async function signIn(page, password) {
  await page.getByLabel("E-mail").fill(ROOT_EMAIL);
  await page.getByLabel("Password").fill(password);
  await page.getByLabel("Password").press("Enter");
}

const storedSession = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("kd_auth")));

test("a wrong password shows the server's message and keeps the form", async ({ page }) => {
  const refused = await api("POST", "/collections/_superusers/auth-with-password",
                            { identity: ROOT_EMAIL, password: "not-the-password" }, "").catch((e) => e);
  expect(refused.status).toBe(400);

  await openScreen(page, "#/login");
  await expect(page.getByRole("heading", { name: "Sign in" })).toBeVisible();
  // The page's placeholder goes once the dashboard has rendered.
  await expect(page.getByText("Loading the dashboard…")).toHaveCount(0);
  await checkA11y(page);
  await snapshot(page, "login");

  await signIn(page, "not-the-password");
  await expect(page.getByRole("alert")).toHaveText(refused.data.message);
  await expect(page).toHaveURL(/#\/login$/);
  expect(await storedSession(page)).toBeNull();
  await checkA11y(page);
});

test("the right password reaches the collections and signing out returns to the form", async ({ page }) => {
  await openScreen(page, "#/login");
  await signIn(page, ROOT_PASSWORD);
  await expect(page).toHaveURL(/#\/collections$/);
  await expect(page.getByRole("heading", { name: "Collections", level: 1 })).toBeVisible();
  expect((await storedSession(page)).record.email).toBe(ROOT_EMAIL);
  await checkA11y(page);

  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page).toHaveURL(/#\/login$/);
  await expect(page.getByRole("heading", { name: "Sign in" })).toBeVisible();
  expect(await storedSession(page)).toBeNull();
  // Nothing brings the session back.
  await page.goto("/_/#/collections");
  await expect(page).toHaveURL(/#\/login\?next=/);
});

test("a link opened signed out leads there after signing in", async ({ page }) => {
  await openScreen(page, "#/logs");
  await expect(page).toHaveURL(/#\/login\?next=%2Flogs$/);
  await signIn(page, ROOT_PASSWORD);
  await expect(page).toHaveURL(/#\/logs$/);
  await expect(page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Logs" }))
    .toHaveAttribute("aria-current", "page");
});
