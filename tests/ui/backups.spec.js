// The backups screen against the real server: create with and without a name, download,
// delete with the name typed, and the restore dialog (the restore itself, which replaces the
// server process, is tested over HTTP).
import { test, expect, api, signedInPage, checkA11y, snapshot } from "./support.js";

test("backups are created, downloaded and deleted from their rows", async ({ page }) => {
  await signedInPage(page, "#/backups");
  await expect(page.getByText("No backups yet.")).toBeVisible();
  await checkA11y(page);

  const form = page.getByRole("form", { name: "New backup" });
  await form.getByLabel("Name (optional)").fill("Bad Name.zip");
  await form.getByRole("button", { name: "Create backup" }).click();
  await expect(page.getByRole("alert")).toContainText("lower-case letters");

  await form.getByLabel("Name (optional)").fill("ui-one.zip");
  await form.getByRole("button", { name: "Create backup" }).click();
  await expect(page.getByText("The backup was created.")).toBeVisible();
  const row = page.getByRole("row", { name: /ui-one\.zip/ });
  await expect(row).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "backups", { mask: [row.getByRole("cell").nth(1), row.getByRole("cell").nth(2)] });

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    row.getByRole("button", { name: "Download ui-one.zip" }).click(),
  ]);
  expect(download.suggestedFilename()).toBe("ui-one.zip");

  // The restore asks for the name and can be left.
  await row.getByRole("button", { name: "Restore ui-one.zip" }).click();
  const restore = page.getByRole("dialog", { name: "Restore backup" });
  await expect(restore.getByRole("button", { name: "Restore" })).toBeDisabled();
  await restore.getByRole("button", { name: "Cancel" }).click();

  await row.getByRole("button", { name: "Delete ui-one.zip" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete backup" });
  await dialog.getByLabel("Type ui-one.zip to confirm").fill("ui-one.zip");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(row).toBeHidden();
  expect(await api("GET", "/backups")).toEqual([]);
});
