// The collections screens: the list, the editor (create, server errors, delete) and the
// export/import round trip, each checked against what the API stores.
import { readFile } from "node:fs/promises";
import { test, expect, api, signedInPage, checkA11y, snapshot } from "./support.js";

const field = (page, n) => page.getByRole("group", { name: new RegExp(`^Field ${n}:`) });

// A rule's editor once the editor library has taken the place of the plain stand-in (text typed
// into the stand-in at that moment is lost).
async function ruleEditor(page, label) {
  const box = page.getByRole("textbox", { name: label, exact: true });
  await expect(box).toHaveAttribute("contenteditable", "true");
  return box;
}

async function addField(page, type, name) {
  await page.getByLabel("Type of the new field").selectOption(type);
  await page.getByRole("button", { name: "Add field" }).click();
  const count = await page.getByRole("group", { name: /^Field \d+:/ }).count();
  const added = field(page, count);
  await added.getByLabel("Name", { exact: true }).fill(name);
  return added;
}

test("a collection built in the editor is stored as entered", async ({ page }) => {
  await signedInPage(page, "#/collections");
  await expect(page.getByRole("row", { name: /^users auth/ })).toBeVisible();
  await expect(page.getByRole("row", { name: /_superusers/ })).toHaveCount(0);
  await page.getByLabel("Search collections").fill("superusers");
  await page.getByLabel("Show system collections").check();
  await expect(page.getByRole("link", { name: "_superusers", exact: true }))
    .toHaveAttribute("href", "#/collections/_superusers/records");
  await checkA11y(page);
  await snapshot(page, "collections");

  await page.getByRole("button", { name: "New collection" }).click();
  await expect(page.getByRole("heading", { name: "New collection" })).toBeVisible();
  await checkA11y(page);
  await snapshot(page, "collection-editor");

  await page.getByLabel("Collection name").fill("articles");
  const title = await addField(page, "text", "title");
  await title.getByLabel("Min length").fill("3");
  await title.getByLabel("Pattern", { exact: true }).fill("^[A-Z]");
  const views = await addField(page, "number", "views");
  await views.getByLabel("Max", { exact: true }).fill("1000");
  await views.getByLabel("Integers only").check();
  const author = await addField(page, "relation", "author");
  await author.getByLabel("Related collection").selectOption({ label: "users" });
  await author.getByLabel("Cascade delete").check();
  // The relation goes before the number, by keyboard.
  await author.getByRole("button", { name: "Move up" }).press("Enter");
  await expect(field(page, 3)).toHaveAccessibleName(/^Field 3: author/);
  await expect(field(page, 3).getByRole("button", { name: "Move up" })).toBeFocused();

  await page.getByLabel("List rule: superusers only").uncheck();
  await (await ruleEditor(page, "List rule")).fill('@request.auth.id != ""');
  await page.getByLabel("View rule: superusers only").uncheck();  // "": everyone
  await page.getByRole("button", { name: "Add index" }).click();
  await page.getByLabel("Index 1", { exact: true })
    .fill("CREATE UNIQUE INDEX `idx_articles_title` ON `articles` (`title`)");
  await page.getByRole("button", { name: "Create collection" }).click();
  await expect(page.getByRole("heading", { name: "Edit collection articles" })).toBeVisible();

  const stored = await api("GET", "/collections/articles");
  const users = await api("GET", "/collections/users");
  expect(stored.fields.map((f) => [f.name, f.type])).toEqual(
    [["id", "text"], ["title", "text"], ["author", "relation"], ["views", "number"]]);
  expect(stored.fields[1]).toMatchObject({ min: 3, max: 0, pattern: "^[A-Z]" });
  expect(stored.fields[2]).toMatchObject({ collectionId: users.id, cascadeDelete: true, maxSelect: 1 });
  expect(stored.fields[3]).toMatchObject({ min: null, max: 1000, onlyInt: true });
  expect(stored).toMatchObject({
    listRule: '@request.auth.id != ""', viewRule: "", createRule: null, updateRule: null, deleteRule: null,
    indexes: ["CREATE UNIQUE INDEX `idx_articles_title` ON `articles` (`title`)"],
  });
});

test("the server's errors are shown at their fields", async ({ page }) => {
  await api("POST", "/collections", { name: "notes", type: "base", fields: [{ name: "title", type: "text" }] });
  // What the server answers for the same change, sent directly.
  const stored = await api("GET", "/collections/notes");
  const refused = await api("PATCH", `/collections/${stored.id}`, {
    fields: [...stored.fields, { name: "Title", type: "text" }], listRule: "title ~",
  }).catch((err) => err);
  expect(refused.status).toBe(400);
  const nameError = refused.data.data.fields["2"].name.message;
  const ruleError = refused.data.data.listRule.message;

  await signedInPage(page, "#/collections/notes/edit");
  await addField(page, "text", "Title");
  await page.getByLabel("List rule: superusers only").uncheck();
  await (await ruleEditor(page, "List rule")).fill("title ~");
  await page.getByRole("button", { name: "Save changes" }).click();

  await expect(page.getByRole("alert").filter({ hasText: refused.data.message })).toBeVisible();
  await expect(field(page, 3).getByText(nameError, { exact: true })).toBeVisible();
  await expect(field(page, 3).getByLabel("Name", { exact: true })).toHaveAttribute("aria-invalid", "true");
  await expect(page.getByText(ruleError, { exact: true })).toBeVisible();
  await checkA11y(page);
  expect((await api("GET", "/collections/notes")).fields).toHaveLength(2);

  // Renaming the new field clears the way.
  await field(page, 3).getByLabel("Name", { exact: true }).fill("subtitle");
  await (await ruleEditor(page, "List rule")).fill('title ~ "a"');
  await page.getByRole("button", { name: "Save changes" }).click();
  await expect(page.getByRole("alert")).toHaveCount(0);
  await expect.poll(async () => (await api("GET", "/collections/notes")).fields.map((f) => f.name))
    .toEqual(["id", "title", "subtitle"]);
});

test("truncate and delete ask for the name; export and import bring a collection back", async ({ page }) => {
  const created = await api("POST", "/collections", {
    name: "trips", type: "base", listRule: "", indexes: ["CREATE INDEX `idx_trips_place` ON `trips` (`place`)"],
    fields: [{ name: "place", type: "text", max: 80 }, { name: "days", type: "number", onlyInt: true }],
  });
  await api("POST", "/collections/trips/records", { place: "Oslo", days: 3 });

  await signedInPage(page, "#/collections");
  const downloading = page.waitForEvent("download");
  await page.getByRole("button", { name: "Export collections" }).click();
  const download = await downloading;
  const exported = JSON.parse(await readFile(await download.path(), "utf8"));
  expect(exported.find((c) => c.name === "trips")).toEqual(created);

  await page.getByRole("link", { name: "Edit trips" }).click();
  await page.getByRole("button", { name: "Truncate" }).click();
  const truncating = page.getByRole("dialog", { name: "Truncate collection" });
  await expect(truncating.getByRole("button", { name: "Delete all records" })).toBeDisabled();
  await truncating.getByLabel("Type trips to confirm").fill("trips");
  await truncating.getByLabel("Type trips to confirm").press("Enter");
  await expect(truncating).toBeHidden();
  await expect.poll(async () => (await api("GET", "/collections/trips/records")).totalItems).toBe(0);

  await page.getByRole("button", { name: "Delete collection" }).click();
  const deleting = page.getByRole("dialog", { name: "Delete collection" });
  await deleting.getByLabel("Type trips to confirm").fill("trip");
  await expect(deleting.getByRole("button", { name: "Delete collection" })).toBeDisabled();
  await deleting.getByLabel("Type trips to confirm").fill("trips");
  await deleting.getByRole("button", { name: "Delete collection" }).click();
  await expect(page.getByRole("heading", { name: "Collections", level: 1 })).toBeVisible();
  await expect(page.getByRole("link", { name: "trips", exact: true })).toHaveCount(0);
  expect((await api("GET", "/collections/trips").catch((err) => err)).status).toBe(404);

  // A collection made after the export is what "delete missing" would remove.
  await api("POST", "/collections", { name: "later_one", type: "base" });
  await page.getByRole("button", { name: "Import collections" }).click();
  await page.getByLabel("Collections (JSON array)").fill(JSON.stringify(exported));
  const preview = page.getByRole("region", { name: "Changes" });
  await expect(preview.getByRole("heading", { name: "New collections (1)" })).toBeVisible();
  await expect(preview.getByRole("listitem").filter({ hasText: /^trips$/ })).toBeVisible();
  await page.getByLabel("Delete collections that are not in the import").check();
  await expect(preview.getByRole("heading", { name: "Deleted collections (1)" })).toBeVisible();
  await expect(preview.getByRole("listitem").filter({ hasText: /^later_one$/ })).toBeVisible();
  await page.getByLabel("Delete collections that are not in the import").uncheck();
  await checkA11y(page);
  // From the keyboard (the notice of the delete still covers the button for a few seconds).
  await page.getByRole("button", { name: "Import", exact: true }).press("Enter");
  // Exact: "Import collections" is the heading of the page being left.
  await expect(page.getByRole("heading", { name: "Collections", exact: true, level: 1 })).toBeVisible();
  await expect(page.getByRole("link", { name: "trips", exact: true })).toBeVisible();

  const back = await api("GET", "/collections/trips");
  const { created: _c, updated: _u, ...same } = created;
  expect(back).toMatchObject(same);
  await api("GET", "/collections/later_one");  // kept
});
