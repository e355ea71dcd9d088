// The records screen: create with a picked relation and an upload, filter and sort kept in the
// URL, edit, duplicate and multi-select delete, and changes made elsewhere arriving live; each
// checked against what the API stores.
import { deflateSync } from "node:zlib";
import { test, expect, api, signedInPage, checkA11y, snapshot } from "./support.js";

// A real 2x2 PNG (the server makes thumbnails of it).
function png() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(2, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.from([0, 200, 30, 30, 200, 30, 30, 0, 200, 30, 30, 200, 30, 30]);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
                        chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// Two collections of the test's own: people to relate to, and posts with a text, a number, a
// relation to the people and a file.
async function postsWithAuthors(prefix) {
  const authors = await api("POST", "/collections", {
    name: `${prefix}_authors`, type: "base", fields: [{ name: "name", type: "text" }],
  });
  const posts = await api("POST", "/collections", {
    name: `${prefix}_posts`, type: "base", fields: [
      { name: "title", type: "text", required: true },
      { name: "views", type: "number" },
      { name: "author", type: "relation", collectionId: authors.id, maxSelect: 1 },
      { name: "cover", type: "file", maxSelect: 1 },
    ],
  });
  const people = {};
  for (const name of ["Ann Lee", "Bob Stone", "Cleo Marsh"]) {
    people[name] = await api("POST", `/collections/${authors.name}/records`, { name });
  }
  return { authors, posts, people };
}

// A name of this run's own (tests in one worker share a server).
const unique = (name) => `${name}_${Math.random().toString(36).slice(2, 7)}`;
const rowsOf = (page) => page.getByRole("row").filter({ has: page.getByRole("cell") });
const titles = (page) => page.getByRole("cell", { name: /^(alpha|beta|gamma|delta)$/ });

test("a record is created with a relation picked by searching and an uploaded file", async ({ page }) => {
  const { posts, people } = await postsWithAuthors("rc");
  await signedInPage(page, `#/collections/${posts.name}/records`);
  await expect(page.getByRole("heading", { name: posts.name })).toBeVisible();
  await expect(page.getByRole("link", { name: "Edit collection" }))
    .toHaveAttribute("href", `#/collections/${posts.name}/edit`);

  await page.getByRole("button", { name: "New record" }).click();
  const editor = page.getByRole("dialog", { name: "New record" });
  await editor.getByLabel("title").fill("First post");
  await editor.getByLabel("views").fill("12");
  await editor.getByRole("button", { name: "Choose author…" }).click();
  const picker = page.getByRole("dialog", { name: /^Choose author/ });
  await expect(picker.getByRole("button", { name: /Ann Lee/ })).toBeVisible();
  // The search runs on the server: only the matching person stays.
  await picker.getByLabel(/^Search/).fill("sto");
  await expect(picker.getByRole("button", { name: /Bob Stone/ })).toBeVisible();
  await expect(picker.getByRole("button", { name: /Ann Lee|Cleo Marsh/ })).toHaveCount(0);
  await picker.getByRole("button", { name: /Bob Stone/ }).click();
  await expect(picker).toBeHidden();
  await expect(editor.getByRole("button", { name: "Remove Bob Stone" })).toBeVisible();
  await editor.getByLabel("Upload cover").setInputFiles({ name: "cover.png", mimeType: "image/png", buffer: png() });
  await expect(editor.getByText("cover.png")).toBeVisible();
  await checkA11y(page);
  await editor.getByRole("button", { name: "Create" }).click();
  await expect(editor).toBeHidden();

  const stored = (await api("GET", `/collections/${posts.name}/records`)).items;
  expect(stored).toHaveLength(1);
  expect(stored[0]).toMatchObject({ title: "First post", views: 12, author: people["Bob Stone"].id });
  expect(stored[0].cover).toMatch(/^cover.*\.png$/);
  const row = page.getByRole("row", { name: /First post/ });
  await expect(row.getByRole("cell", { name: "Bob Stone", exact: true })).toBeVisible();
  await expect(row.getByRole("link", { name: stored[0].cover })).toBeVisible();
  // The preview is the server's thumbnail of the upload.
  const thumb = await row.locator("img").getAttribute("src");
  expect(thumb).toContain(`/api/files/${posts.name}/${stored[0].id}/${stored[0].cover}?thumb=100x100`);
  // The thumbnail is made on its first request, which may take a moment on a busy machine.
  await expect.poll(() => row.locator("img").evaluate((img) => img.complete && img.naturalWidth),
                    { timeout: 10_000 }).toBeGreaterThan(0);
  // Without the passing "Record created." notice, and with only this test's collections listed
  // (other specs add theirs to the same server).
  await page.reload();
  await expect(row).toBeVisible();
  await page.getByLabel("Search collections").fill("rc_");
  await expect(page.getByRole("navigation", { name: "Collections" }).getByRole("link"))
    .toHaveText(["rc_authors", "rc_posts"]);
  await snapshot(page, "records", { mask: [
    page.getByRole("button", { name: /^Open / }),
    row.getByRole("link", { name: stored[0].cover }),
  ] });
});

test("filter, sort, page size and columns are kept across a reload; a refused filter is shown", async ({ page }) => {
  const c = await api("POST", "/collections", { name: unique("rc_sorted"), type: "base", fields: [
    { name: "title", type: "text" }, { name: "views", type: "number" },
  ] });
  for (const [title, views] of [["alpha", 5], ["beta", 20], ["gamma", 15], ["delta", 30]]) {
    await api("POST", `/collections/${c.name}/records`, { title, views });
  }
  await signedInPage(page, `#/collections/${c.name}/records`);
  await expect(titles(page)).toHaveCount(4);

  const filter = page.getByRole("textbox", { name: "Filter" });
  await expect(filter).toHaveAttribute("contenteditable", "true");
  await filter.fill("views > 10");
  await filter.press("Enter");
  await expect(page).toHaveURL(/filter=views\+%3E\+10/);
  await expect(titles(page)).toHaveText(["beta", "gamma", "delta"]);

  const views = page.getByRole("columnheader", { name: /^views/ });
  await page.getByRole("button", { name: "views, not sorted" }).click();
  await expect(titles(page)).toHaveText(["gamma", "beta", "delta"]);
  await page.getByRole("button", { name: "views, sorted ascending" }).click();
  await expect(titles(page)).toHaveText(["delta", "beta", "gamma"]);
  await expect(views).toHaveAttribute("aria-sort", "descending");
  await expect(page).toHaveURL(/sort=-views/);
  await page.getByLabel("Per page").selectOption("10");
  await expect(page).toHaveURL(/perPage=10/);
  await page.getByRole("button", { name: "Columns" }).click();
  await page.getByRole("dialog", { name: "Columns" }).getByLabel("views").uncheck();
  await page.getByRole("dialog", { name: "Columns" }).getByRole("button", { name: "Done" }).click();
  await expect(views).toHaveCount(0);

  await page.reload();
  await expect(titles(page)).toHaveText(["delta", "beta", "gamma"]);
  await expect(filter).toHaveText("views > 10");
  await expect(page.getByLabel("Per page")).toHaveValue("10");
  await expect(page.getByRole("columnheader", { name: /^views/ })).toHaveCount(0);
  await page.getByRole("button", { name: "Columns" }).click();
  await page.getByRole("dialog", { name: "Columns" }).getByRole("button", { name: "Show all" }).click();
  await page.getByRole("dialog", { name: "Columns" }).getByRole("button", { name: "Done" }).click();
  await expect(page.getByRole("button", { name: "views, sorted descending" })).toBeVisible();

  const refused = await api("GET", `/collections/${c.name}/records?filter=${encodeURIComponent("nope > 1")}`)
    .catch((err) => err);
  expect(refused.status).toBe(400);
  await filter.fill("nope > 1");
  await filter.press("Enter");
  await expect(page.getByRole("alert")).toHaveText(refused.data.message);
  await expect(titles(page)).toHaveCount(0);
});

test("an edit shows in the table; a duplicate is created; selected records go after the count is typed", async ({ page }) => {
  const { posts } = await postsWithAuthors(unique("re"));
  for (const title of ["one", "two", "three"]) {
    await api("POST", `/collections/${posts.name}/records`, { title, views: 1 });
  }
  const refused = await api("POST", `/collections/${posts.name}/records`, { title: "" }).catch((e) => e);
  await signedInPage(page, `#/collections/${posts.name}/records`);

  // The keyboard opens a record; Escape closes it and gives the focus back.
  const open = page.getByRole("row", { name: /two/ }).getByRole("button", { name: /^Open / });
  const editor = page.getByRole("dialog", { name: "Edit record" });
  await open.focus();
  await page.keyboard.press("Enter");
  await expect(editor).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(editor).toBeHidden();
  await expect(open).toBeFocused();

  await open.click();
  await editor.getByRole("button", { name: "JSON" }).click();
  await expect(editor.getByLabel("Record JSON")).toContainText('"title": "two"');
  await editor.getByRole("button", { name: "Form" }).click();
  // The server's field error is shown at its input.
  await editor.getByLabel("title").fill("");
  await editor.getByRole("button", { name: "Save changes" }).click();
  await expect(editor.getByLabel("title")).toHaveAccessibleDescription(refused.data.data.title.message);
  await editor.getByLabel("title").fill("two edited");
  await editor.getByLabel("views").press("Control+Enter");
  await expect(editor).toBeHidden();
  await expect(page.getByRole("cell", { name: "two edited", exact: true })).toBeVisible();

  await page.getByRole("row", { name: /two edited/ }).getByRole("button", { name: /^Open / }).click();
  await editor.getByRole("button", { name: "Duplicate" }).click();
  const copy = page.getByRole("dialog", { name: "New record" });
  await expect(copy.getByLabel("title")).toHaveValue("two edited");
  await copy.getByRole("button", { name: "Create" }).click();
  await expect(page.getByRole("cell", { name: "two edited", exact: true })).toHaveCount(2);

  await page.getByRole("checkbox", { name: "Select one" }).check();
  await page.getByRole("checkbox", { name: "Select three" }).check();
  await page.getByRole("button", { name: "Delete selected" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete selected records" });
  const go = confirm.getByRole("button", { name: "Delete 2" });
  await expect(go).toBeDisabled();
  await confirm.getByLabel("Type 2 to confirm").fill("2");
  await go.click();
  await expect(confirm).toBeHidden();
  await expect(rowsOf(page)).toHaveCount(2);
  const left = (await api("GET", `/collections/${posts.name}/records?sort=title`)).items.map((r) => r.title);
  expect(left).toEqual(["two edited", "two edited"]);

  await page.getByRole("checkbox", { name: "Select all on this page" }).check();
  await expect(page.getByText("2 selected")).toBeVisible();
});

test("records created, changed and deleted elsewhere show up without a reload", async ({ page }) => {
  const c = await api("POST", "/collections", { name: unique("rc_live"), type: "base", fields: [{ name: "title", type: "text" }] });
  const first = await api("POST", `/collections/${c.name}/records`, { title: "before" });
  const subscribed = page.waitForResponse((r) => r.url().endsWith("/api/realtime") &&
                                                 r.request().method() === "POST" && r.status() === 204);
  await signedInPage(page, `#/collections/${c.name}/records`);
  await subscribed;
  await expect(page.getByRole("cell", { name: "before", exact: true })).toBeVisible();

  const made = await api("POST", `/collections/${c.name}/records`, { title: "made elsewhere" });
  await expect(page.getByRole("cell", { name: "made elsewhere", exact: true })).toBeVisible();
  await expect(page.getByRole("status").filter({ hasText: "changed elsewhere" }))
    .toHaveText("1 record changed elsewhere");
  await api("PATCH", `/collections/${c.name}/records/${first.id}`, { title: "after" });
  await expect(page.getByRole("cell", { name: "after", exact: true })).toBeVisible();
  await api("DELETE", `/collections/${c.name}/records/${made.id}`);
  await expect(page.getByRole("cell", { name: "made elsewhere", exact: true })).toHaveCount(0);
  await expect(rowsOf(page)).toHaveCount(1);
});

test("a record of an auth collection can be impersonated with a token that acts as it", async ({ page }) => {
  const email = `${unique("imp")}@example.com`;
  const user = await api("POST", "/collections/users/records",
    { email, password: "imp-password-1", passwordConfirm: "imp-password-1" });
  await signedInPage(page, "#/collections/users/records");
  await page.getByRole("row", { name: new RegExp(user.id) }).getByRole("button", { name: /^Open / }).click();
  await page.getByRole("button", { name: "Impersonate" }).click();
  const dialog = page.getByRole("dialog", { name: `Impersonate ${user.id}` });
  await dialog.getByLabel("Token duration in seconds").fill("60");
  await dialog.getByRole("button", { name: "Create token" }).click();
  const tokenField = dialog.getByLabel("Token", { exact: true });
  await expect(tokenField).not.toHaveValue("");
  const token = await tokenField.inputValue();
  // The token reads the record as the record itself (its e-mail is shown to its owner).
  const own = await api("GET", `/collections/users/records/${user.id}`, undefined, token);
  expect(own.email).toBe(email);
  await checkA11y(page);
});
