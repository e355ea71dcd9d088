// The administration screens: logs, settings and cron jobs, against the real server.
import { test, expect, api, signedInPage, checkA11y, snapshot } from "./support.js";

// Requests logged for the logs test: two failing ones (404, level ERROR) and a good one.
const PROBE = "logs_probe";

test("the logs chart and table show the requests made before; an entry opens with its data", async ({ page }) => {
  for (let i = 0; i < 2; i++) {
    await expect(api("GET", `/collections/${PROBE}/records`, undefined, "")).rejects.toMatchObject({ status: 404 });
  }
  await api("GET", `/health?probe=${PROBE}`, undefined, "");
  const filter = `data.url ~ "${PROBE}"`;
  // Entries are written in batches a few seconds after the last one.
  await expect.poll(async () => (await api("GET", `/logs?filter=${encodeURIComponent(filter)}`)).totalItems,
                    { timeout: 15_000 }).toBe(3);

  await signedInPage(page, "#/logs");
  const filterBox = page.getByRole("textbox", { name: "Filter" });
  await filterBox.fill(filter);
  await filterBox.press("Enter");
  await expect(page).toHaveURL(/filter=/);

  const openButtons = page.getByRole("button", { name: new RegExp(`${PROBE}.*show details`) });
  await expect(openButtons).toHaveCount(3);
  await expect(page.getByRole("img", { name: /^3 log entries between / })).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "logs", { mask: [page.getByText(/\d\d:\d\d:\d\d/)] });

  await page.getByLabel("Only errors").check();
  await expect(page).toHaveURL(/errors=1/);
  await expect(openButtons).toHaveCount(2);
  await expect(page.getByRole("img", { name: /^2 log entries between / })).toBeVisible();

  // The keyboard opens an entry; Escape closes it and gives the focus back.
  const first = openButtons.first();
  await first.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Log entry" });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByText("ERROR (8)")).toBeVisible();
  await expect(dialog.getByText(`"url": "/api/collections/${PROBE}/records"`)).toBeVisible();
  await expect(dialog.getByText(`"status": 404`)).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toBeHidden();
  await expect(first).toBeFocused();
});

test("settings sections save on their own, keep stored secrets and show field errors", async ({ page }) => {
  const before = await api("GET", "/settings");
  // A stored backups secret that the form never sees: saving the section must keep it, or
  // the server would answer that the secret cannot be blank.
  await api("PATCH", "/settings", { backups: { s3: {
    enabled: true, bucket: "b1", region: "r1", endpoint: "http://127.0.0.1:9", accessKey: "a1", secret: "s1",
  } } });
  try {
    await signedInPage(page, "#/settings");
    const app = page.getByRole("form", { name: "Application" });
    await expect(app.getByLabel("Application name")).toHaveValue(before.meta.appName);
    await checkA11y(page);
    await snapshot(page, "settings");

    await app.getByLabel("Application name").fill("Admin Spec App");
    await app.getByRole("button", { name: "Save Application" }).click();
    await expect(page.getByText("Saved.").first()).toBeVisible();
    await expect.poll(async () => (await api("GET", "/settings")).meta.appName).toBe("Admin Spec App");

    const backups = page.getByRole("form", { name: "Backups" });
    await backups.getByLabel("Bucket").fill("b2");
    await backups.getByRole("button", { name: "Save Backups" }).click();
    await expect.poll(async () => (await api("GET", "/settings")).backups.s3.bucket).toBe("b2");

    const limits = page.getByRole("form", { name: "Rate limits" });
    const count = before.rateLimits.rules.length;
    await limits.getByRole("button", { name: "Add rule" }).click();
    const rule = limits.getByRole("group", { name: `Rule ${count + 1}` });
    await expect(rule.getByLabel("Label")).toBeFocused();
    await rule.getByLabel("Label").fill("posts:list");
    await rule.getByLabel("Audience").selectOption({ label: "Guests" });
    await rule.getByLabel("Period (seconds)").fill("7");
    await rule.getByLabel("Max requests").fill("9");
    const save = limits.getByRole("button", { name: "Save Rate limits" });
    await save.press("Enter");
    await expect.poll(async () => (await api("GET", "/settings")).rateLimits.rules[count])
      .toEqual({ label: "posts:list", audience: "@guest", duration: 7, maxRequests: 9 });
    await expect(save).toBeEnabled();

    // A bad label: the server's message at the field, which takes the focus; nothing stored.
    await rule.getByLabel("Label").fill("not a label!");
    await save.click();
    await expect(limits.getByRole("alert")).toHaveText("An error occurred while saving the new settings.");
    await expect(rule.getByLabel("Label")).toHaveAccessibleDescription("Must be in a valid format.");
    await expect(rule.getByLabel("Label")).toBeFocused();
    expect((await api("GET", "/settings")).rateLimits.rules[count].label).toBe("posts:list");
  } finally {
    await api("PATCH", "/settings", {
      meta: { appName: before.meta.appName },
      rateLimits: { rules: before.rateLimits.rules },
      backups: { s3: { ...before.backups.s3, secret: "" } },
    });
  }
});

test("a cron job runs at once from its row", async ({ page }) => {
  await signedInPage(page, "#/crons");
  const row = page.getByRole("row", { name: /__kdLogsCleanup__/ });
  await expect(row.getByRole("cell", { name: "0 */6 * * *" })).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "crons");
  await row.getByRole("button", { name: "Run now: __kdLogsCleanup__" }).click();
  await expect(page.getByText("The job __kdLogsCleanup__ was started.")).toBeVisible();
});
